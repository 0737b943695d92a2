// The app's own event stream: messages it sends outside any request.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/bridge.hpp"
#include "platform/completion.hpp"

namespace velmorant {

namespace asio = boost::asio;

void Bridge::startStandalonePump() {
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The task keeps the signal alive as long as it runs, even when a newer
    // stream takes its place in the field.
    asio::co_spawn(strand_, runStandalonePump(signal), asio::bind_cancellation_slot(signal->slot(), rethrowAtTop));
    standalonePump.emplace(std::move(signal));
}

// One GET, built from the fields as they are when the task first runs. It
// ends silently when the stream ends, fails or is cancelled, and is never
// reopened; no failure of it reaches the client.
asio::awaitable<void> Bridge::runStandalonePump(StreamHandle keepAlive) {
    (void)keepAlive;
    co_await asio::this_coro::throw_if_cancelled(false);
    auto [error, stream] =
        co_await http_.open(mcpRequest(boost::beast::http::verb::get, {}, "text/event-stream"), mcpTimeout());
    if (error || stream->status() != 200) co_return;
    co_await stream->readLines([this](std::string_view line) { relayDataLine(line); });
}

}  // namespace velmorant
