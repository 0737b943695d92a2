// The app's own event stream: messages it sends outside any request.
#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/bridge.hpp"
#include "bridge/event_stream.hpp"
#include "platform/completion.hpp"
#include "platform/pause.hpp"

namespace velmorant {

namespace asio = boost::asio;

void Bridge::startStandalonePump() {
    // One stream at a time: a new session's stream replaces the old one. At
    // the end of input none is opened any more.
    cancelStandalonePump();
    standalonePump.reset();
    if (closing_) return;
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The task keeps the signal alive as long as it runs.
    asio::co_spawn(strand_, runStandalonePump(signal), asio::bind_cancellation_slot(signal->slot(), rethrowAtTop));
    standalonePump = std::move(signal);
}

// The stream of one session, built from the fields as they are when the task
// first runs. When the app ends it, or the connection breaks, while that
// session lives, it is opened again (after the app's "retry:" or a capped
// back-off), taking up after the last event the app named; so is one the app
// answers with a server error (5xx). It ends for good when the app refuses it
// (405 or another 4xx: no such stream; 404: the session is gone), when the
// session changes, and when it is cancelled. No failure of it
// reaches the client.
asio::awaitable<void> Bridge::runStandalonePump(std::shared_ptr<asio::cancellation_signal> keepAlive) {
    (void)keepAlive;
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto session = sessionID() ? std::optional<std::string>(*sessionID()) : std::nullopt;
    EventStreamCursor cursor;
    auto backOff = timings_.reopenFirst;
    for (;;) {
        auto [error, stream] = co_await http_.open(mcpGet(cursor.lastEventId), mcpTimeout());
        if (co_await abandoned()) co_return;
        // A server error is taken for a passing one, like a break; any other
        // answer but 200 ends the stream.
        const bool serverError = !error && stream->status() >= 500;
        if (!error && !serverError) {
            if (stream->status() != 200) co_return;
            backOff = timings_.reopenFirst;  // it opened: the back-off starts afresh
            co_await stream->readLines(
                [&](std::string_view line) {
                    cursor.see(line);
                    relayDataLine(line);
                },
                [this] { out.flush(); });
            if (co_await abandoned()) co_return;
        }
        std::chrono::milliseconds delay = backOff;
        if (cursor.retry) {
            delay = std::max(*cursor.retry, timings_.reopenFloor);
        } else {
            backOff = std::min(2 * backOff, timings_.reopenLast);
        }
        co_await pauseFor(delay);
        if (co_await abandoned() || !session || !sessionID() || *sessionID() != *session) co_return;
    }
}

}  // namespace velmorant
