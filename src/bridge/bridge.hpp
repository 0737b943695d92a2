#pragma once
// The Bridge owns the MCP session with the app. It relays each client message
// as a POST and every answer back, answers the app's refusals with JSON-RPC
// errors, recovers a lost session, and relays the app's own event stream.
//
// It is an actor: every operation runs as a coroutine on its strand, and only
// there are its fields touched. An operation gives the strand up only while
// it waits for the app, a probe or a pause.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/url.hpp>

#include "platform/http_client.hpp"
#include "platform/json_message.hpp"
#include "platform/std_streams.hpp"
#include "startup/host_app.hpp"

namespace velmorant {

// One client message: its bytes (without the line terminator) and what was
// read of it (nothing when it is not JSON).
struct ClientMessage {
    std::string bytes;
    std::optional<MessageInfo> info;

    static ClientMessage from(std::string bytes) {
        auto info = inspectMessage(bytes);
        return ClientMessage{std::move(bytes), std::move(info)};
    }
};

// The payload of an event-stream line that starts with "data:" (exactly so,
// at the very start); nothing for every other line.
std::optional<std::string_view> dataPayload(std::string_view line);

// Lets the standalone stream be cancelled, and nothing else.
class StreamHandle {
public:
    explicit StreamHandle(std::shared_ptr<boost::asio::cancellation_signal> signal) : signal_(std::move(signal)) {}
    void cancel() const { signal_->emit(boost::asio::cancellation_type::terminal); }

private:
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

class Bridge {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    Bridge(const boost::asio::any_io_executor& executor, HttpClient& http, HostApp& host, boost::urls::url endpoint,
           std::string token, LineWriter out = LineWriter(1));

    // Fields, touched only on the strand.
    boost::urls::url endpoint;
    const std::string token;
    std::optional<std::string> sessionID;
    const LineWriter out;
    std::optional<StreamHandle> standalonePump;
    std::optional<std::string> lastInitialize;

    // Writes one line to the client: trimmed, dropped when empty, line breaks
    // inside turned into spaces so that one message is always one line.
    void emit(std::string_view text) const;
    // The message's "id" as compact JSON text; nothing when the message is not
    // JSON, not an object, or has no "id".
    static std::optional<std::string> requestID(std::string_view message);
    // The JSON-RPC error object (code -32000) for a message with an id.
    void sendError(const std::optional<std::string>& id, std::string_view text) const;

    // Relays one client message, recovering a lost session once.
    boost::asio::awaitable<void> handle(ClientMessage message);
    // Relays a client message that must not wait behind the request in
    // flight (an answer to the app, or a cancellation). No recovery; a failure
    // is only logged.
    boost::asio::awaitable<void> handleAside(ClientMessage message);
    // POSTs the message and relays the answer. Returns a failure text for a
    // lost session or an unreachable app; everything else is answered here.
    boost::asio::awaitable<std::optional<std::string>> forward(std::string_view message,
                                                              const std::optional<std::string>& id);
    // Finds the app again and opens a fresh session; true when the failed
    // message may be sent again.
    boost::asio::awaitable<bool> reconnect(bool replayInitialize);

    // At shutdown: asks the standalone stream to stop (the field stays).
    void cancelStandalonePump() const;

    const Strand& strand() const { return strand_; }

private:
    HttpRequest mcpRequest(boost::beast::http::verb method, std::string_view body, std::string_view accept) const;
    HttpRequest mcpPost(std::string_view body) const;
    HttpTimeout mcpTimeout() const;
    void relayDataLine(std::string_view line) const;
    // The failure text for a transport error, logged; nothing when the request
    // was abandoned because the client cancelled it.
    boost::asio::awaitable<std::optional<std::string>> failure(const boost::system::error_code& error);
    boost::asio::awaitable<bool> abandoned();
    void startStandalonePump();
    boost::asio::awaitable<void> runStandalonePump(std::shared_ptr<boost::asio::cancellation_signal> keepAlive);
    boost::asio::awaitable<void> recover(std::string_view message, const std::optional<std::string>& id,
                                         bool replayInitialize, std::string firstFailure);
    boost::asio::awaitable<bool> replayInitialize();

    Strand strand_;
    HttpClient& http_;
    HostApp& host_;
};

}  // namespace velmorant
