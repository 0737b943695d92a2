/*
 * Runs two coroutines side by side: read pulls and trims lines, and dispatch hands queued messages
 * to the Bridge one at a time on its strand. While a message is in hand, read sends responses and
 * id-less cancellations aside at once; everything else waits in the queue. The two coroutines
 * share the queue, the in-hand state and the wake_ timer. wake() cancels the timer, which ends any
 * sleepUntilWoken. A cancellation that matches the in-hand request emits on abandonInHand_, whose
 * slot is bound to the in-hand handle call, so dispatch stops waiting for an answer that will not
 * come.
 */
#include "startup/input_relay.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process_exit.hpp"
#include "platform/text.hpp"
#include "startup/messages.hpp"

namespace velmorant {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

bool goesAside(const ClientMessage& message) {
    const auto& info = message.info;
    if (!info) return false;
    // A message with no parsed info, for instance unreadable JSON, never goes aside and waits its
    // turn in the queue.
    return info->isResponse() || (info->method == "notifications/cancelled" && !info->id);
}

std::optional<std::string> cancelledRequest(const ClientMessage& message) {
    if (!message.info || message.info->method != "notifications/cancelled") return std::nullopt;
    auto params = objectMember(message.bytes, "params");
    // The id comes back as compact JSON text, the same form as inHandId_, so a plain string
    // comparison matches them.
    return params ? objectMember(*params, "requestId") : std::nullopt;
}

asio::awaitable<void> InputRelay::run(StdinLines& input) { co_await (read(input) && dispatch()); }

asio::awaitable<void> InputRelay::read(StdinLines& input) {
    for (;;) {
        boost::system::error_code error;
        auto line = co_await input.next(error);
        if (error) {
            log(startupText::inputFailed(error.message()));
            endProcess(ExitStatus::inputFailed);
        }
        if (!line) break;
        const std::string_view trimmed = trimSpaces(*line);
        if (trimmed.empty()) continue;  // a blank line gets no answer
        const auto offset = static_cast<std::size_t>(trimmed.data() - line->data());
        const auto length = trimmed.size();
        // The tail is cut first so that offset stays valid; for "  ab " the offset is 2 and the
        // length 2, which gives "  ab" and then "ab".
        line->erase(offset + length);
        line->erase(0, offset);

        auto message = ClientMessage::from(std::move(*line));
        // With nothing in hand, responses and cancellations join the queue and keep their input
        // order.
        if (inHand_ && goesAside(message)) {
            const bool cancelsInHand = inHandId_ && cancelledRequest(message) == inHandId_;
            // The serial lets the completion tell whether the same dispatch is still in hand; a
            // later message that reuses the id must not be abandoned.
            const std::uint64_t serial = inHandSerial_;
            // Counted so that dispatch does not return while an aside forward is still running.
            ++asideInFlight_;
            asio::co_spawn(bridge_.strand(), bridge_.handleAside(std::move(message)),
                           [this, cancelsInHand, serial](std::exception_ptr) {
                               --asideInFlight_;
                               // The app has the cancellation now; the same request still in hand
                               // will get no answer, so the wait for it ends here.
                               if (cancelsInHand && inHand_ && inHandSerial_ == serial) {
                                   abandonInHand_.emit(asio::cancellation_type::terminal);
                               }
                               wake();
                           });
            continue;
        }
        waiting_.push_back(std::move(message));
        wake();
    }
    ended_ = true;
    wake();
}

asio::awaitable<void> InputRelay::dispatch() {
    for (;;) {
        while (waiting_.empty() && !ended_) co_await sleepUntilWoken();
        if (waiting_.empty()) break;
        ClientMessage message = std::move(waiting_.front());
        waiting_.pop_front();
        // Set before the await, so read sees the message as in hand for the whole time handle
        // runs.
        inHand_ = true;
        inHandId_ = message.info ? message.info->id : std::nullopt;
        ++inHandSerial_;
        co_await asio::co_spawn(bridge_.strand(), bridge_.handle(std::move(message)),
                                asio::bind_cancellation_slot(abandonInHand_.slot(), asio::use_awaitable));
        // The slot is cleared so that a later emit finds no handler attached to a finished call.
        abandonInHand_.slot().clear();
        inHandId_.reset();
        inHand_ = false;
    }
    while (asideInFlight_ > 0) co_await sleepUntilWoken();
}

asio::awaitable<void> InputRelay::sleepUntilWoken() {
    // The timer never expires on its own and ends only through wake(). A wake() sent while nobody
    // sleeps is lost, which is why each caller checks its condition before sleeping.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace velmorant
