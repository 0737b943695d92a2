#pragma once
// The Bridge owns the MCP session with the app. It relays each client message
// as a POST and every answer back, answers the app's refusals with JSON-RPC
// errors, recovers a lost session, and relays the app's own event stream.
//
// It is an actor: its state (the session, the protocol version, the stored
// "initialize", the recovery under way, the messages in flight) is touched
// only on its strand. Each client message runs as a coroutine of its own on
// that strand, which gives the strand up whenever it waits (for the app, a
// probe or a pause), so any number of messages are relayed side by side. The
// Bridge must outlive every coroutine it has started; the connector keeps it
// until the process ends.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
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
    // Called once for each message started, when the client no longer waits
    // for anything from it: a request's answer (or error object) is written,
    // or it was cancelled; any other message has been delivered, or failed.
    // A request's event stream may still be relayed after that.
    using Settled = std::function<void()>;

    Bridge(const boost::asio::any_io_executor& executor, HttpClient& http, AppLocator& app, Endpoint endpoint,
           std::string token, const Timings& timings, ClientOutput out = ClientOutput());

    // Starts relaying one client message, at once, beside those in flight.
    // A request gets exactly one answer: the app's, or an error object. The
    // client's answers to the app and its cancellations are never recovered:
    // a failure is only logged. Call on the strand.
    void start(ClientMessage message, Settled settled);

    // The end of input: streams whose request is answered, and the standalone
    // stream, are closed at once, and so is each stream whose request is
    // answered from now on. Answers still under way go on.
    void beginClosing();
    // Closes every stream and ends every wait still under way; the client
    // gets nothing more from them.
    void closeEverything();
    // At shutdown: closes the session with a DELETE, waiting for it only
    // briefly.
    boost::asio::awaitable<void> close();

    const Strand& strand() const { return strand_; }

private:
    // Why a message could not be relayed: the text for the user, and what it
    // says about a second delivery.
    struct Failure {
        std::string text;
        FailureKind kind;
    };

    // One message in flight.
    struct InFlight {
        ClientMessage message;
        std::optional<std::string> id;  // the id to answer; nothing for notifications and responses
        Settled settled;
        boost::asio::cancellation_signal stop;  // ends its waits
        bool answered = false;                  // the client has its answer
        bool opens = false;                     // the client's "initialize", which others wait for
        bool stateless = false;                 // of the stateless revision (its _meta names a version)
        // A subscriptions/listen sent again after its stream broke: the
        // client is told, after the fresh acknowledgement, that its lists
        // may have changed.
        bool resubscribed = false;
        // The recovery generation it was last sent in: a failure of a
        // message sent before the latest recovery is not a new loss.
        std::uint64_t generation = 0;
        // Calls `settled`, the first time only.
        void settle();
    };
    using InFlightList = std::list<std::shared_ptr<InFlight>>;

    // One recovery, which every message that fails while it runs waits for.
    struct Recovery {
        explicit Recovery(const Strand& strand);
        // Cancelled when it is over: first the failed messages waiting to be
        // sent again go on, then the messages read meanwhile.
        boost::asio::steady_timer resends;
        boost::asio::steady_timer others;
        std::optional<ReconnectOutcome> outcome;
    };

    // The MCP session with the app: none yet (or the app gives none), open
    // (its id), or lost (the failure that lost it; the next message first
    // opens a fresh one).
    struct NoSession {};
    struct LostSession {
        std::string failure;
    };
    using Session = std::variant<NoSession, std::string, LostSession>;
    const std::string* sessionID() const { return std::get_if<std::string>(&session_); }

    // A message's whole life: wait out a recovery, send, relay, recover.
    boost::asio::awaitable<void> handle(std::shared_ptr<InFlight> message);
    // POSTs the message and relays the answer. Returns the failure for a lost
    // session or an unreachable app; everything else is answered here.
    boost::asio::awaitable<std::optional<Failure>> forward(const std::shared_ptr<InFlight>& message);
    // An answer of 400 or above: logged, and answered or handed on as a failure.
    boost::asio::awaitable<std::optional<Failure>> refused(HttpExchange& answer, const InFlight& message,
                                                           const std::optional<std::string>& sentSession);
    struct AnswerWatch;
    // Relays an event-stream answer; takes it up again where it stopped when
    // it ends before the request's answer.
    boost::asio::awaitable<boost::system::error_code> relayStream(HttpExchange& answer, InFlight& message,
                                                                  AnswerWatch& watch);
    // The recovery: wait for one (joining the one under way), then the
    // message sent once more or answered.
    boost::asio::awaitable<void> recover(const std::shared_ptr<InFlight>& message, Failure first);
    boost::asio::awaitable<ReconnectOutcome> recoveryFor(const InFlight& message, const Failure& first);
    boost::asio::awaitable<void> runRecovery(std::shared_ptr<Recovery> recovery, bool replay, bool stateless);
    // Waits while a recovery runs, or the client's "initialize" is in
    // flight; then the message goes out in the session it opened, in the
    // order read.
    boost::asio::awaitable<void> awaitTurn();
    // The client's "initialize" has its answer (or failed): the messages
    // behind it go out.
    void opened(InFlight& message);
    // Finds the app again and opens a fresh session.
    boost::asio::awaitable<ReconnectOutcome> reconnect(bool replayInitialize, bool stateless);
    boost::asio::awaitable<std::optional<ReconnectOutcome>> replayInitialize();

    HttpRequest mcpRequest(boost::beast::http::verb method, std::string_view body, std::string_view accept,
                           bool withVersion = true) const;
    HttpRequest mcpPost(std::string_view body, bool initialize = false) const;
    HttpRequest mcpGet(const std::optional<std::string>& lastEventId) const;
    HttpTimeout mcpTimeout() const;
    // Whether a refusal's body is a JSON-RPC error answering this request.
    static bool isOwnError(std::string_view body, const std::string& id);
    // Whether an answer below 400 is an event stream, read line by line.
    static bool isEventStream(const HttpExchange& answer);
    // The failure for a transport error, logged; nothing when the wait was
    // ended (the client cancelled the request, or the connector is closing).
    boost::asio::awaitable<std::optional<Failure>> failure(const boost::system::error_code& error, FailureKind kind);
    // Relays one event-stream line by the "data:" rule; the payload relayed.
    std::optional<std::string_view> relayDataLine(std::string_view line) const;
    // The request is answered: the client stops waiting for it.
    void answered(const std::shared_ptr<InFlight>& message);
    // Ends the message's waits; its coroutine then ends too.
    void stopLater(const std::shared_ptr<InFlight>& message);
    // The client's cancellation reached the app: the wait for that request ends.
    void endRequests(const std::string& cancelledId);
    boost::asio::awaitable<bool> abandoned();
    void startStandalonePump();
    void cancelStandalonePump();
    boost::asio::awaitable<void> runStandalonePump(std::shared_ptr<boost::asio::cancellation_signal> keepAlive);

    Endpoint endpoint;
    const std::string token;
    Session session_;
    const ClientOutput out;
    // Lets the standalone stream be cancelled, and nothing else.
    std::shared_ptr<boost::asio::cancellation_signal> standalonePump;
    std::optional<std::string> lastInitialize;
    // The protocol version the app's answer to "initialize" settled on.
    std::optional<std::string> protocolVersion_;
    // The header arguments of each tool, from the tools/list answers relayed.
    ToolHeaderSchemas toolSchemas_;

    InFlightList inFlight_;
    // The recovery under way, and how the latest one ended.
    std::shared_ptr<Recovery> recovery_;
    std::shared_ptr<boost::asio::cancellation_signal> recoveryStop_;
    std::uint64_t generation_ = 0;
    std::optional<ReconnectOutcome> lastRecovery_;
    // While the client's "initialize" is in flight: cancelled once it is
    // answered, so that the messages read behind it go out in its session.
    std::shared_ptr<boost::asio::steady_timer> opening_;
    bool closing_ = false;

    Strand strand_;
    HttpClient& http_;
    AppLocator& app_;
    const Timings& timings_;
};

}  // namespace velmorant
