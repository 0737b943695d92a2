// Relaying client messages to the app and the answers back.
#include <boost/asio/this_coro.hpp>

#include "bridge/bridge.hpp"
#include "bridge/messages.hpp"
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

HttpRequest Bridge::mcpRequest(http::verb method, std::string_view body, std::string_view accept) const {
    HttpRequest request;
    request.method = method;
    request.port = endpoint.port;
    request.target = Endpoint::path;
    request.body = body;
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", accept);
    if (sessionID) request.headers.emplace_back("Mcp-Session-Id", *sessionID);
    return request;
}

HttpRequest Bridge::mcpPost(std::string_view body) const {
    return mcpRequest(http::verb::post, body, "application/json, text/event-stream");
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
    const std::string description = error.message();
    log(bridgeText::forwardFailed(description));
    co_return Failure{bridgeText::unreachable(description), kind};
}

namespace {

// A JSON-RPC response: what ends the wait of the request that a POST carried.
bool isResponse(std::string_view payload) {
    const auto info = inspectMessage(trimWhitespaceAndNewlines(payload));
    return info && info->isResponse();
}

}  // namespace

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
    const auto id = answerableId(message);
    std::optional<Failure> failure;
    if (sessionLostBy_ && lastInitialize && !initialize) {
        // The session is gone and no recovery brought one back: without one
        // the app would refuse the message, so a fresh session comes first.
        failure = Failure{*sessionLostBy_, FailureKind::sessionLost};
    } else {
        failure = co_await forward(message.bytes, id);
    }
    if (failure) co_await recover(message, id, std::move(*failure));
}

asio::awaitable<void> Bridge::handleAside(ClientMessage message) {
    co_await forward(message.bytes, answerableId(message));
}

asio::awaitable<std::optional<Bridge::Failure>> Bridge::forward(std::string_view message,
                                                              const std::optional<std::string>& id) {
    auto [error, answer] = co_await http_.open(mcpPost(message), mcpTimeout());
    if (error) co_return co_await failure(error, FailureKind::unreachable);

    // The first answer that names a session opens it, whatever its status.
    if (!sessionID) {
        if (auto session = answer->header("Mcp-Session-Id")) {
            storeSession(*session);
            startStandalonePump();
        }
    }

    const int status = answer->status();
    if (status < 400) {
        bool answered = false;
        const auto contentType = answer->header("Content-Type").value_or("");
        if (contentType.find("text/event-stream") != std::string_view::npos) {
            error = co_await answer->readLines([&](std::string_view line) {
                const auto payload = relayDataLine(line);
                if (payload && id && !answered) answered = isResponse(*payload);
            });
        } else {
            std::string body;
            error = co_await answer->readAll(body);
            if (!error && isValidUtf8(body)) {
                out.emit(body);
                answered = !trimWhitespaceAndNewlines(body).empty();
            }
        }
        // The app may have done the work: this message is not sent again.
        if (error) co_return co_await failure(error, FailureKind::answerBroke);
        // A request must not wait for an answer that will never come.
        if (id && !answered && !co_await abandoned()) out.sendError(id, bridgeText::noResult);
        co_return std::nullopt;
    }

    std::string body;
    error = co_await answer->readAll(body);
    if (error) co_return co_await failure(error, FailureKind::unreachable);
    if (!isValidUtf8(body)) body.clear();
    log(bridgeText::serverAnswered(status, body));
    switch (status) {
        case 404:
            // The app has forgotten the session, as after a restart.
            if (sessionID) sessionLostBy_ = bridgeText::sessionLost;
            sessionID.reset();
            co_return Failure{std::string(bridgeText::sessionLost), FailureKind::sessionLost};
        case 401: out.sendError(id, bridgeText::tokenRejected); break;
        case 403:
            out.sendError(id, std::string(bridgeText::unavailablePrefix) +
                                  (body.empty() ? std::string(bridgeText::unavailableDefault) : body));
            break;
        default: out.sendError(id, bridgeText::httpError(status, body)); break;
    }
    co_return std::nullopt;
}

void Bridge::cancelStandalonePump() const {
    if (standalonePump) (*standalonePump)->emit(asio::cancellation_type::terminal);
}

}  // namespace velmorant
