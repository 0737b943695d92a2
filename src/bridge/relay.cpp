// Relaying client messages to the app and the answers back.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/bounds.hpp"
#include "bridge/bridge.hpp"
#include "bridge/event_stream.hpp"
#include "bridge/messages.hpp"
#include "platform/completion.hpp"
#include "platform/pause.hpp"
#include "platform/std_streams.hpp"
#include "platform/text.hpp"

namespace velmorant {

namespace asio = boost::asio;
namespace http = boost::beast::http;

Bridge::Bridge(const asio::any_io_executor& executor, HttpClient& http, AppLocator& app, Endpoint endpoint_,
               std::string token_, const Timings& timings, ClientOutput out_)
    : endpoint(endpoint_),
      token(std::move(token_)),
      out(out_),
      strand_(asio::make_strand(executor)),
      http_(http),
      app_(app),
      timings_(timings) {}

HttpRequest Bridge::mcpRequest(http::verb method, std::string_view body, std::string_view accept,
                               bool withVersion) const {
    HttpRequest request;
    request.method = method;
    request.port = endpoint.port;
    request.target = Endpoint::path;
    request.body = body;
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", accept);
    if (const auto* session = sessionID()) request.headers.emplace_back("Mcp-Session-Id", *session);
    // Every request after the version is settled names it; an "initialize"
    // is what settles it.
    if (protocolVersion_ && withVersion) request.headers.emplace_back("MCP-Protocol-Version", *protocolVersion_);
    return request;
}

HttpRequest Bridge::mcpPost(std::string_view body, bool initialize) const {
    return mcpRequest(http::verb::post, body, "application/json, text/event-stream", !initialize);
}

HttpRequest Bridge::mcpGet(const std::optional<std::string>& lastEventId) const {
    auto request = mcpRequest(http::verb::get, {}, "text/event-stream");
    if (lastEventId) request.headers.emplace_back("Last-Event-ID", *lastEventId);
    return request;
}

HttpTimeout Bridge::mcpTimeout() const { return HttpTimeout::inactivity(timings_.mcpInactivity); }

std::optional<std::string_view> Bridge::relayDataLine(std::string_view line) const {
    const auto payload = dataPayload(line);
    if (payload) out.emitLine(*payload);
    return payload;
}

asio::awaitable<std::optional<Bridge::Failure>> Bridge::failure(const boost::system::error_code& error,
                                                              FailureKind kind) {
    // The client cancelled this request, or the connector is closing: its
    // answer is no longer awaited.
    if (co_await abandoned()) co_return std::nullopt;
    const std::string description = describeFailure(error);
    log(bridgeText::forwardFailed(description));
    co_return Failure{bridgeText::unreachable(description), kind};
}

bool Bridge::isEventStream(const HttpExchange& answer) {
    // A substring test, case-sensitive, so that parameters such as a charset
    // do not matter.
    return answer.header("Content-Type").value_or("").find("text/event-stream") != std::string_view::npos;
}

asio::awaitable<bool> Bridge::abandoned() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

void Bridge::InFlight::settle() {
    if (!settled) return;
    auto call = std::move(settled);
    settled = nullptr;
    call();
}

void Bridge::start(ClientMessage message, Settled settled) {
    auto entry = std::make_shared<InFlight>();
    entry->id = answerableId(message);
    entry->message = std::move(message);
    entry->settled = std::move(settled);
    inFlight_.push_back(entry);
    auto position = std::prev(inFlight_.end());
    asio::co_spawn(strand_, handle(entry),
                   asio::bind_cancellation_slot(entry->stop.slot(), [this, entry, position](std::exception_ptr error) {
                       inFlight_.erase(position);
                       opened(*entry);
                       entry->settle();
                       rethrowAtTop(error);
                   }));
}

void Bridge::stopLater(const std::shared_ptr<InFlight>& entry) {
    // Posted: a signal emitted while the coroutine runs, between two waits,
    // would reach no wait at all.
    asio::post(strand_, [entry] { entry->stop.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> Bridge::handle(std::shared_ptr<InFlight> entry) {
    // A cancelled message ends the current wait with an error, never with an
    // exception; the steps below look at abandoned() instead.
    co_await asio::this_coro::throw_if_cancelled(false);
    const InFlight& message = *entry;
    co_await awaitTurn();
    if (co_await abandoned()) co_return;

    if (goesAside(message.message)) {
        // The client's answer to the app, or a cancellation: delivered once,
        // never recovered. A request of the stateless revision ends with the
        // cancellation at once: its stream is closed as it goes out.
        const auto cancelled = cancelledRequest(message.message);
        if (cancelled && routingHeaders(message.message.bytes, toolSchemas_).stateless) endRequests(*cancelled);
        co_await forward(entry);
        // The app has the cancellation now (or will never hear of the
        // request again): the wait for that request ends here.
        if (cancelled) endRequests(*cancelled);
        co_return;
    }
    const bool initialize = isInitialize(message.message);
    if (initialize) {
        lastInitialize = message.message.bytes;
        // The messages read behind it belong to the session it opens.
        entry->opens = true;
        opening_ = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    }
    std::optional<Failure> failure;
    const auto* lost = std::get_if<LostSession>(&session_);
    if (lost && lastInitialize && !initialize) {
        // The session is gone and no recovery brought one back: without one
        // the app would refuse the message, so a fresh session comes first.
        entry->generation = generation_;
        failure = Failure{lost->failure, FailureKind::sessionLost};
    } else {
        failure = co_await forward(entry);
    }
    if (failure) co_await recover(entry, std::move(*failure));
}

// What the relay learns from the app's answer to one message as it goes by:
// whether the request's own response has come (only a response with its id
// answers it), and the version an "initialize" settles on.
struct Bridge::AnswerWatch {
    Bridge& bridge;
    std::shared_ptr<InFlight> message;
    bool initialize;
    bool seen = false;  // the response was relayed; the client is told once the line is written
    std::optional<std::string> version;

    void see(std::string_view payload) {
        if (seen || !message->id) return;
        payload = trimWhitespaceAndNewlines(payload);
        if (isSubscription(message->message)) {
            // A subscription has no response: its acknowledgement answers it.
            const auto subscription = acknowledgedSubscription(payload);
            seen = subscription && sameId(*subscription, *message->id);
            return;
        }
        if (message->answered) return;
        const auto info = inspectMessage(payload);
        if (!info || !info->isResponse() || !info->id || !sameId(*info->id, *message->id)) return;
        seen = true;
        if (initialize) version = negotiatedVersion(payload);
    }
    // After the lines of a read are written.
    void settle() {
        if (!seen) return;
        if (!message->answered) bridge.answered(message);
        if (message->resubscribed) {
            // Opened again after the app came back: what it listens to may
            // have changed meanwhile.
            message->resubscribed = false;
            for (const auto& notice : relistNotices(message->message)) bridge.out.emit(notice);
        }
    }
};

void Bridge::answered(const std::shared_ptr<InFlight>& message) {
    message->answered = true;
    opened(*message);
    message->settle();
    // What the app still sends on the request's stream is relayed while it
    // lasts; at the end of input it is closed at once.
    if (closing_) {
        stopLater(message);
        return;
    }
    std::size_t streams = 0;
    for (const auto& entry : inFlight_) streams += entry->answered ? 1 : 0;
    if (streams <= bounds::answeredStreams) return;
    for (const auto& entry : inFlight_) {
        if (entry->answered && entry != message) {
            stopLater(entry);
            return;
        }
    }
}

asio::awaitable<std::optional<Bridge::Failure>> Bridge::forward(const std::shared_ptr<InFlight>& entry) {
    InFlight& message = *entry;
    const bool initialize = isInitialize(message.message);
    message.generation = generation_;
    const std::optional<std::string> sentSession =
        sessionID() ? std::optional<std::string>(*sessionID()) : std::nullopt;
    // A message of the stateless revision names its own protocol version,
    // and the app routes it by headers taken from its body.
    const auto routing = routingHeaders(message.message.bytes, toolSchemas_);
    if (routing.refusal) {
        log(bridgeText::notSent(*routing.refusal));
        out.sendError(message.id, *routing.refusal);
        co_return std::nullopt;
    }
    message.stateless = routing.stateless;
    auto request = mcpPost(message.message.bytes, initialize || routing.stateless);
    request.headers.insert(request.headers.end(), routing.headers.begin(), routing.headers.end());
    bool began = false;
    auto [error, answer] = co_await http_.open(std::move(request), mcpTimeout(), &began);
    // A status line below 400 says the app has the request: it may have acted on it.
    if (error) co_return co_await failure(error, began ? FailureKind::answerBroke : FailureKind::unreachable);

    // The first answer that names a session opens it, whatever its status,
    // and with it the session's stream; for an answer to "initialize", once
    // the answer is read, so that the stream's request names the protocol
    // version the answer settles on. Only an answer to a message sent
    // without a session can name a new one.
    const int status = answer->status();
    bool streamAfterAnswer = false;
    if (!sessionID() && !sentSession) {
        if (auto session = answer->header("Mcp-Session-Id")) {
            session_ = std::string(*session);
            if (initialize && status < 400) {
                streamAfterAnswer = true;
            } else {
                startStandalonePump();
            }
        }
    }
    if (status >= 400) co_return co_await refused(*answer, message, sentSession);

    AnswerWatch watch{*this, entry, initialize, false, std::nullopt};
    if (isEventStream(*answer)) {
        error = co_await relayStream(*answer, message, watch);
    } else {
        std::string body;
        error = co_await answer->readAll(body);
        if (!error && isValidUtf8(body)) {
            out.emit(body);
            toolSchemas_.learn(message.message, body);
            watch.see(body);
            watch.settle();
        }
    }
    if (watch.version) protocolVersion_ = watch.version;
    if (streamAfterAnswer) startStandalonePump();
    if (error) {
        // A subscription only subscribes: when its stream breaks (the app
        // went away) it is opened again once the app is back.
        if (message.answered && isSubscription(message.message)) co_return co_await failure(error, FailureKind::unreachable);
        // The client has its answer: a break after it is only logged, and
        // the next message finds out whether the session still lives.
        if (message.answered) {
            if (!co_await abandoned()) log(bridgeText::forwardFailed(describeFailure(error)));
            co_return std::nullopt;
        }
        // The app may have done the work: this message is not sent again.
        co_return co_await failure(error, FailureKind::answerBroke);
    }
    // A request must not wait for an answer that will never come.
    if (message.id && !message.answered && !co_await abandoned()) out.sendError(message.id, bridgeText::noResult);
    co_return std::nullopt;
}

asio::awaitable<boost::system::error_code> Bridge::relayStream(HttpExchange& answer, InFlight& message,
                                                               AnswerWatch& watch) {
    EventStreamCursor cursor;
    const auto onLine = [&](std::string_view line) {
        cursor.see(line);
        if (const auto payload = relayDataLine(line)) {
            watch.see(*payload);
            toolSchemas_.learn(message.message, *payload);
        }
    };
    const auto afterRead = [&] {
        out.flush();
        watch.settle();
    };
    auto error = co_await answer.readLines(onLine, afterRead);
    // The app ended or lost the stream before the answer, and named its
    // events so that it can be taken up where it stopped.
    if (!message.answered && message.id && cursor.lastEventId) {
        for (int attempt = 0; !message.answered && attempt < timings_.resumeAttempts; ++attempt) {
            co_await pauseFor(cursor.retry.value_or(timings_.resumeDelay));
            if (co_await abandoned()) co_return error;
            auto [resumeError, resumed] = co_await http_.open(mcpGet(cursor.lastEventId), mcpTimeout());
            if (!resumeError && resumed->status() == 200) co_await resumed->readLines(onLine, afterRead);
        }
        error = {};  // what broke has been taken up; only the answer counts now
    }
    co_return error;
}

asio::awaitable<std::optional<Bridge::Failure>> Bridge::refused(HttpExchange& answer, const InFlight& message,
                                                              const std::optional<std::string>& sentSession) {
    const int status = answer.status();
    std::string body;
    if (const auto error = co_await answer.readAll(body)) co_return co_await failure(error, FailureKind::unreachable);
    if (!isValidUtf8(body)) body.clear();
    log(bridgeText::serverAnswered(status, body));
    // The stateless revision's apps refuse a request with a JSON-RPC error
    // of its own (a header that disagrees with the body, a version they do
    // not speak), which its clients act on: it goes to the client as it is,
    // as a direct client of that revision would see it.
    if (message.stateless && status != 404 && message.id && isOwnError(body, *message.id)) {
        out.emit(body);
        co_return std::nullopt;
    }
    switch (status) {
        case 404:
            // The app has forgotten the session, as after a restart. A 404
            // for a session a recovery has already replaced changes nothing.
            if (sentSession && sessionID() && *sessionID() == *sentSession)
                session_ = LostSession{std::string(bridgeText::sessionLost)};
            co_return Failure{std::string(bridgeText::sessionLost), FailureKind::sessionLost};
        case 401: out.sendError(message.id, token.empty() ? bridgeText::tokenMissing : bridgeText::tokenRejected); break;
        case 403:
            out.sendError(message.id, std::string(bridgeText::unavailablePrefix) +
                                          (body.empty() ? std::string(bridgeText::unavailableDefault) : body));
            break;
        default: out.sendError(message.id, bridgeText::httpError(status, body)); break;
    }
    co_return std::nullopt;
}

bool Bridge::isOwnError(std::string_view body, const std::string& id) {
    const auto info = inspectMessage(trimWhitespaceAndNewlines(body));
    return info && info->isResponse() && info->hasError && !info->hasResult && info->id && sameId(*info->id, id);
}

void Bridge::endRequests(const std::string& cancelledId) {
    for (const auto& entry : inFlight_) {
        if (entry->id && sameId(*entry->id, cancelledId)) stopLater(entry);
    }
}

void Bridge::beginClosing() {
    closing_ = true;
    cancelStandalonePump();
    for (const auto& entry : inFlight_) {
        if (entry->answered) stopLater(entry);
    }
}

void Bridge::closeEverything() {
    beginClosing();
    for (const auto& entry : inFlight_) stopLater(entry);
    if (recoveryStop_) {
        asio::post(strand_, [stop = recoveryStop_] { stop->emit(asio::cancellation_type::terminal); });
    }
}

asio::awaitable<void> Bridge::close() {
    cancelStandalonePump();
    // Apps keep a session until it is deleted or times out; a connector that
    // is restarted often would otherwise leave a trail of them.
    if (!sessionID()) co_return;
    auto request = mcpRequest(http::verb::delete_, {}, "application/json, text/event-stream");
    co_await http_.open(std::move(request), HttpTimeout::whole(timings_.sessionCloseWait));
}

void Bridge::cancelStandalonePump() {
    if (standalonePump) standalonePump->emit(asio::cancellation_type::terminal);
}

}  // namespace velmorant
