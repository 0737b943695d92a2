// Relaying client messages to the app and the answers back.
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "bridge/bridge.hpp"
#include "bridge/messages.hpp"
#include "platform/text.hpp"
#include "startup/config.hpp"

namespace velmorant {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// A JSON-RPC response from the client is never answered with an error object:
// the client would take it for the answer to a request of its own.
std::optional<std::string> answerableId(const std::optional<MessageInfo>& info) {
    if (!info || info->isResponse()) return std::nullopt;
    return info->id;
}

bool hasLineBreak(std::string_view text) {
    return std::memchr(text.data(), '\n', text.size()) || std::memchr(text.data(), '\r', text.size());
}

}  // namespace

Bridge::Bridge(const asio::any_io_executor& executor, HttpClient& http, HostApp& host, boost::urls::url endpoint_,
               std::string token_, LineWriter out_)
    : endpoint(std::move(endpoint_)),
      token(std::move(token_)),
      out(out_),
      strand_(asio::make_strand(executor)),
      http_(http),
      host_(host) {}

void Bridge::emit(std::string_view text) const {
    text = trimWhitespaceAndNewlines(text);
    if (text.empty()) return;
    if (!hasLineBreak(text)) {
        out.writeLine(text);
        return;
    }
    // A raw line break inside JSON can only stand between tokens, so a space
    // in its place keeps the value and makes the message one line.
    std::string oneLine(text);
    for (char& c : oneLine) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    out.writeLine(oneLine);
}

std::optional<std::string> Bridge::requestID(std::string_view message) {
    auto info = inspectMessage(message);
    return info ? info->id : std::nullopt;
}

void Bridge::sendError(const std::optional<std::string>& id, std::string_view text) const {
    if (!id) return;
    emit(R"({"jsonrpc":"2.0","id":)" + *id + R"(,"error":{"code":-32000,"message":)" + jsonString(text) + "}}");
}

HttpRequest Bridge::mcpRequest(http::verb method, std::string_view body, std::string_view accept) const {
    HttpRequest request;
    request.method = method;
    // The endpoint is always "http://127.0.0.1:{port}/mcp" with a port that
    // parsed; a port beyond 65535 is refused by the client, never wrapped.
    request.port = parsePort(endpoint.port()).value_or(-1);
    request.target = std::string(endpoint.encoded_path());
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

HttpTimeout Bridge::mcpTimeout() const { return HttpTimeout::inactivity(host_.settings().timings.mcpInactivity); }

std::optional<std::string_view> dataPayload(std::string_view line) {
    if (line.substr(0, 5) != "data:") return std::nullopt;
    return line.substr(5);
}

void Bridge::relayDataLine(std::string_view line) const {
    if (auto payload = dataPayload(line)) emit(*payload);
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
    const bool isInitialize = message.info && message.info->method == "initialize";
    if (isInitialize) lastInitialize = message.bytes;
    const auto id = answerableId(message.info);
    auto failure = co_await forward(message.bytes, id);
    if (failure) co_await recover(message.bytes, id, !isInitialize, std::move(*failure));
}

asio::awaitable<void> Bridge::handleAside(ClientMessage message) {
    co_await forward(message.bytes, answerableId(message.info));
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
            if (!error && isValidUtf8(body)) emit(body);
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
        case 401: sendError(id, bridgeText::tokenRejected); break;
        case 403:
            sendError(id, std::string(bridgeText::unavailablePrefix) +
                              (body.empty() ? std::string(bridgeText::unavailableDefault) : body));
            break;
        default: sendError(id, bridgeText::httpError(status, body)); break;
    }
    co_return std::nullopt;
}

void Bridge::cancelStandalonePump() const {
    if (standalonePump) standalonePump->cancel();
}

}  // namespace velmorant
