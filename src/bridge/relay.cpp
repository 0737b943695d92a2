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

void Bridge::relayDataLine(std::string_view line) const {
    if (auto payload = dataPayload(line)) out.emitLine(*payload);
}

asio::awaitable<std::optional<std::string>> Bridge::failure(const boost::system::error_code& error) {
    // The client cancelled this request: its answer is no longer awaited.
    if (co_await abandoned()) co_return std::nullopt;
    const std::string description = error.message();
    log(bridgeText::forwardFailed(description));
    co_return bridgeText::unreachable(description);
}

asio::awaitable<bool> Bridge::abandoned() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> Bridge::handle(ClientMessage message) {
    // A cancelled request ends the current wait with an error, never with an
    // exception; the steps below look at abandoned() instead.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (isInitialize(message)) lastInitialize = message.bytes;
    const auto id = answerableId(message);
    auto failure = co_await forward(message.bytes, id);
    if (failure) co_await recover(message, id, std::move(*failure));
}

asio::awaitable<void> Bridge::handleAside(ClientMessage message) {
    co_await forward(message.bytes, answerableId(message));
}

asio::awaitable<std::optional<std::string>> Bridge::forward(std::string_view message,
                                                            const std::optional<std::string>& id) {
    auto [error, answer] = co_await http_.open(mcpPost(message), mcpTimeout());
    if (error) co_return co_await failure(error);

    // The first answer that names a session opens it, whatever its status.
    if (!sessionID) {
        if (auto session = answer->header("Mcp-Session-Id")) {
            sessionID = std::string(*session);
            startStandalonePump();
        }
    }

    const int status = answer->status();
    if (status < 400) {
        const auto contentType = answer->header("Content-Type").value_or("");
        if (contentType.find("text/event-stream") != std::string_view::npos) {
            error = co_await answer->readLines([this](std::string_view line) { relayDataLine(line); });
        } else {
            std::string body;
            error = co_await answer->readAll(body);
            if (!error && isValidUtf8(body)) out.emit(body);
        }
        if (error) co_return co_await failure(error);
        co_return std::nullopt;
    }

    std::string body;
    error = co_await answer->readAll(body);
    if (error) co_return co_await failure(error);
    if (!isValidUtf8(body)) body.clear();
    log(bridgeText::serverAnswered(status, body));
    switch (status) {
        case 404:
            // The app has forgotten the session, as after a restart.
            sessionID.reset();
            co_return std::string(bridgeText::sessionLost);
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
