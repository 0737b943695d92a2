#pragma once
// The Bridge owns the MCP session with the app. It relays each client message
// as a POST and every answer back, answers the app's refusals with JSON-RPC
// errors, recovers a lost session, and relays the app's own event stream.
//
// It is an actor: every operation runs as a coroutine on its strand, and only
// there is its state touched. An operation gives the strand up only while it
// waits for the app, a probe or a pause. The Bridge must outlive every
// operation it has started, the standalone stream included; the connector
// keeps it until the process ends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "app/app_locator.hpp"
#include "bridge/client_message.hpp"
#include "bridge/client_output.hpp"
#include "bridge/recovery_rules.hpp"
#include "bridge/routing_headers.hpp"
#include "platform/http_client.hpp"
#include "platform/timings.hpp"

namespace velmorant {

// The app's MCP endpoint: "http://127.0.0.1:{port}/mcp".
struct Endpoint {
    static constexpr std::string_view path = "/mcp";
    std::int64_t port = 0;
};

class Bridge {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    Bridge(const boost::asio::any_io_executor& executor, HttpClient& http, AppLocator& app, Endpoint endpoint,
           std::string token, const Timings& timings, ClientOutput out = ClientOutput());

    // Relays one client message, recovering a lost session once.
    boost::asio::awaitable<void> handle(ClientMessage message);
    // Relays a client message that must not wait behind the request in
    // flight (an answer to the app, or a cancellation). No recovery; a failure
    // is only logged.
    boost::asio::awaitable<void> handleAside(ClientMessage message);
    // At shutdown: asks the standalone stream to stop, and closes the session
    // with a DELETE, waiting for it only briefly.
    boost::asio::awaitable<void> close();

    const Strand& strand() const { return strand_; }

private:
    // Lets the standalone stream be cancelled, and nothing else.
    using StreamHandle = std::shared_ptr<boost::asio::cancellation_signal>;

    // Why a message could not be relayed: the text for the user, and what it
    // says about a second delivery.
    struct Failure {
        std::string text;
        FailureKind kind;
    };

    // POSTs the message and relays the answer. Returns the failure for a lost
    // session or an unreachable app; everything else is answered here.
    boost::asio::awaitable<std::optional<Failure>> forward(const ClientMessage& message);
    // An answer of 400 or above: logged, and answered or handed on as a failure.
    boost::asio::awaitable<std::optional<Failure>> refused(HttpExchange& answer, const std::optional<std::string>& id);
    struct AnswerWatch;
    // The recovery: reconnect, then the message sent once more or answered.
    boost::asio::awaitable<void> recover(const ClientMessage& message, Failure first);
    // Finds the app again and opens a fresh session.
    boost::asio::awaitable<ReconnectOutcome> reconnect(bool replayInitialize);
    boost::asio::awaitable<std::optional<ReconnectOutcome>> replayInitialize();

    HttpRequest mcpRequest(boost::beast::http::verb method, std::string_view body, std::string_view accept,
                           bool withVersion = true) const;
    HttpRequest mcpPost(std::string_view body, bool initialize = false) const;
    HttpRequest mcpGet(const std::optional<std::string>& lastEventId) const;
    void cancelStandalonePump() const;
    HttpTimeout mcpTimeout() const;
    // Whether an answer below 400 is an event stream, read line by line.
    static bool isEventStream(const HttpExchange& answer);
    // The failure for a transport error, logged; nothing when the request was
    // abandoned because the client cancelled it.
    boost::asio::awaitable<std::optional<Failure>> failure(const boost::system::error_code& error, FailureKind kind);
    // Relays one event-stream line by the "data:" rule; the payload relayed.
    std::optional<std::string_view> relayDataLine(std::string_view line) const;
    void storeSession(std::string_view id);
    boost::asio::awaitable<bool> abandoned();
    void startStandalonePump();
    boost::asio::awaitable<void> runStandalonePump(StreamHandle keepAlive);

    Endpoint endpoint;
    const std::string token;
    std::optional<std::string> sessionID;
    const ClientOutput out;
    std::optional<StreamHandle> standalonePump;
    std::optional<std::string> lastInitialize;
    // While a session the app gave is lost (a 404, or a recovery that found
    // no session): the failure that lost it. The next message opens a fresh
    // session first.
    std::optional<std::string> sessionLostBy_;
    // The protocol version the app's answer to "initialize" settled on.
    std::optional<std::string> protocolVersion_;
    // The header arguments of each tool, from the tools/list answers relayed.
    ToolHeaderSchemas toolSchemas_;

    Strand strand_;
    HttpClient& http_;
    AppLocator& app_;
    const Timings& timings_;
};

}  // namespace velmorant
