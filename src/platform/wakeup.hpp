#pragma once
// One coroutine waiting for another on the same thread: a condition variable
// without a lock. wait() parks the caller; notify() resumes it then and there,
// inside the notifier's own call, so a hand-over costs no round through the
// event loop (a timer cancelled for the purpose would post its completion and
// take one).
//
// The waiter loops on its condition, as with any condition variable:
//     while (!ready) co_await wakeup.wait();
// and a notify() with nobody waiting does nothing.
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmorant {

class Wakeup {
public:
    // Parks the calling coroutine until the next notify(). One waiter at a time.
    auto wait() {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { waiter_.emplace(std::move(handler)); }, boost::asio::use_awaitable);
    }

    // Resumes the waiter, if there is one, on its own executor: at once when
    // the caller already runs there.
    void notify() {
        if (!waiter_) return;
        auto handler = std::move(*waiter_);
        waiter_.reset();
        boost::asio::dispatch(std::move(handler));
    }

private:
    std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};

}  // namespace velmorant
