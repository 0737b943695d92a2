#pragma once
// A pause on the monotonic clock, on the executor of the coroutine that
// waits. A pause cut short (by a cancellation) counts as a full one: the
// caller looks at what it waits for, not at how the pause ended.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/completion.hpp"

namespace velmorant {

inline boost::asio::awaitable<void> pauseFor(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(errorAsValue);
}

}  // namespace velmorant
