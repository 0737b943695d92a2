// Relaying client messages to the app and the answers back.
#include <boost/asio/this_coro.hpp>

#include "bridge/bridge.hpp"
#include "bridge/event_stream.hpp"
#include "bridge/messages.hpp"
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
    if (sessionID) request.headers.emplace_back("Mcp-Session-Id", *sessionID);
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

void Bridge::storeSession(std::string_view id) {
    sessionID = std::string(id);
    sessionLostBy_.reset();
}

asio::awaitable<std::optional<Bridge::Failure>> Bridge::failure(const boost::system::error_code& error,
                                                              FailureKind kind) {
    // The client cancelled this request: its answer is no longer awaited.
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

asio::awaitable<void> Bridge::handle(ClientMessage message) {
    // A cancelled request ends the current wait with an error, never with an
    // exception; the steps below look at abandoned() instead.
    co_await asio::this_coro::throw_if_cancelled(false);
    const bool initialize = isInitialize(message);
    if (initialize) lastInitialize = message.bytes;
    std::optional<Failure> failure;
    if (sessionLostBy_ && lastInitialize && !initialize) {
        // The session is gone and no recovery brought one back: without one
        // the app would refuse the message, so a fresh session comes first.
        failure = Failure{*sessionLostBy_, FailureKind::sessionLost};
    } else {
        failure = co_await forward(message);
    }
    if (failure) co_await recover(message, std::move(*failure));
}

asio::awaitable<void> Bridge::handleAside(ClientMessage message) { co_await forward(message); }

// What the relay learns from the app's answer to one message as it goes by.
struct Bridge::AnswerWatch {
    const std::optional<std::string>& id;  // the request's id; nothing for a notification or a response
    bool initialize;
    bool answered = false;
    std::optional<std::string> version;

    void see(std::string_view payload) {
        if (answered || !id) return;
        payload = trimWhitespaceAndNewlines(payload);
        if (!isResponse(payload)) return;
        answered = true;
        if (initialize) version = negotiatedVersion(payload);
    }
};

asio::awaitable<std::optional<Bridge::Failure>> Bridge::forward(const ClientMessage& message) {
    const auto id = answerableId(message);
    const bool initialize = isInitialize(message);
    auto [error, answer] = co_await http_.open(mcpPost(message.bytes, initialize), mcpTimeout());
    if (error) co_return co_await failure(error, FailureKind::unreachable);

    // The first answer that names a session opens it, whatever its status,
    // and with it the session's stream; for an answer to "initialize", once
    // the answer is read, so that the stream's request names the protocol
    // version the answer settles on.
    const int status = answer->status();
    bool streamAfterAnswer = false;
    if (!sessionID) {
        if (auto session = answer->header("Mcp-Session-Id")) {
            storeSession(*session);
            if (initialize && status < 400) {
                streamAfterAnswer = true;
            } else {
                startStandalonePump();
            }
        }
    }
    if (status >= 400) co_return co_await refused(*answer, id);

    AnswerWatch watch{id, initialize, false, std::nullopt};
    if (isEventStream(*answer)) {
        EventStreamCursor cursor;
        const auto onLine = [&](std::string_view line) {
            cursor.see(line);
            if (const auto payload = relayDataLine(line)) watch.see(*payload);
        };
        const auto flush = [this] { out.flush(); };
        error = co_await answer->readLines(onLine, flush);
        // The app ended or lost the stream before the answer, and named its
        // events so that it can be taken up where it stopped.
        if (!watch.answered && id && cursor.lastEventId) {
            for (int attempt = 0; !watch.answered && attempt < timings_.resumeAttempts; ++attempt) {
                co_await pauseFor(cursor.retry.value_or(timings_.resumeDelay));
                if (co_await abandoned()) co_return std::nullopt;
                auto [resumeError, resumed] = co_await http_.open(mcpGet(cursor.lastEventId), mcpTimeout());
                if (!resumeError && resumed->status() == 200) co_await resumed->readLines(onLine, flush);
            }
            error = {};  // what broke has been taken up; only the answer counts now
        }
    } else {
        std::string body;
        error = co_await answer->readAll(body);
        if (!error && isValidUtf8(body)) {
            out.emit(body);
            // A body that is not empty is the answer, whatever it holds; it
            // is read through only for the version an "initialize" settles.
            watch.answered = !trimWhitespaceAndNewlines(body).empty();
            if (initialize) watch.version = negotiatedVersion(body);
        }
    }
    if (watch.version) protocolVersion_ = watch.version;
    if (streamAfterAnswer) startStandalonePump();
    // The app may have done the work: this message is not sent again.
    if (error) co_return co_await failure(error, FailureKind::answerBroke);
    // A request must not wait for an answer that will never come.
    if (id && !watch.answered && !co_await abandoned()) out.sendError(id, bridgeText::noResult);
    co_return std::nullopt;
}

asio::awaitable<std::optional<Bridge::Failure>> Bridge::refused(HttpExchange& answer,
                                                              const std::optional<std::string>& id) {
    const int status = answer.status();
    std::string body;
    if (const auto error = co_await answer.readAll(body)) co_return co_await failure(error, FailureKind::unreachable);
    if (!isValidUtf8(body)) body.clear();
    log(bridgeText::serverAnswered(status, body));
    switch (status) {
        case 404:
            // The app has forgotten the session, as after a restart.
            if (sessionID) sessionLostBy_ = bridgeText::sessionLost;
            sessionID.reset();
            co_return Failure{std::string(bridgeText::sessionLost), FailureKind::sessionLost};
        case 401: out.sendError(id, token.empty() ? bridgeText::tokenMissing : bridgeText::tokenRejected); break;
        case 403:
            out.sendError(id, std::string(bridgeText::unavailablePrefix) +
                                  (body.empty() ? std::string(bridgeText::unavailableDefault) : body));
            break;
        default: out.sendError(id, bridgeText::httpError(status, body)); break;
    }
    co_return std::nullopt;
}

asio::awaitable<void> Bridge::close() {
    cancelStandalonePump();
    // Apps keep a session until it is deleted or times out; a connector that
    // is restarted often would otherwise leave a trail of them.
    if (!sessionID) co_return;
    auto request = mcpRequest(http::verb::delete_, {}, "application/json, text/event-stream");
    co_await http_.open(std::move(request), HttpTimeout::whole(timings_.sessionCloseWait));
}

void Bridge::cancelStandalonePump() const {
    if (standalonePump) (*standalonePump)->emit(asio::cancellation_type::terminal);
}

}  // namespace velmorant
