#include "bridge/input_relay.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/completion.hpp"
#include "platform/text.hpp"

namespace velmorant {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<error_code> InputRelay::run(StdinReader& input) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, read(input), rethrowAtTop);
    asio::co_spawn(executor, dispatch(), rethrowAtTop);
    // A read error ends the relay at once, even with a request in hand; the
    // end of input lets dispatch finish everything that was read.
    while (!readError_ && !dispatchDone_) co_await finished_.wait();
    co_return readError_;
}

asio::awaitable<void> InputRelay::read(StdinReader& input) {
    for (;;) {
        while (waitingIsFull()) co_await roomFreed_.wait();
        error_code error;
        auto line = co_await input.next(error);
        if (error) {
            readError_ = error;
            finished_.notify();
            co_return;
        }
        if (!line) break;
        const std::string_view trimmed = trimSpaces(*line);
        if (trimmed.empty()) continue;  // a blank line gets no answer
        const auto offset = static_cast<std::size_t>(trimmed.data() - line->data());
        const auto length = trimmed.size();
        line->erase(offset + length);
        line->erase(0, offset);

        auto message = ClientMessage::from(std::move(*line));
        if (inHand_ && goesAside(message)) {
            sendAside(std::move(message));
            continue;
        }
        waitingBytes_ += message.bytes.size();
        waiting_.push_back(std::move(message));
        messageWaiting_.notify();
    }
    ended_ = true;
    messageWaiting_.notify();
}

void InputRelay::sendAside(ClientMessage message) {
    const bool cancelsInHand = inHandId_ && cancelledRequest(message) == inHandId_;
    Aside aside{std::move(message), cancelsInHand, inHandSerial_};
    if (asideInFlight_ >= asideAtOnce) {
        asideWaiting_.push_back(std::move(aside));
        return;
    }
    startAside(std::move(aside));
}

void InputRelay::startAside(Aside aside) {
    ++asideInFlight_;
    asio::co_spawn(bridge_.strand(), bridge_.handleAside(std::move(aside.message)),
                   [this, cancelsInHand = aside.cancelsInHand, serial = aside.inHandSerial](std::exception_ptr error) {
                       rethrowAtTop(error);
                       --asideInFlight_;
                       // The app has the cancellation now; the same request still in hand
                       // will get no answer, so the wait for it ends here.
                       if (cancelsInHand && inHand_ && inHandSerial_ == serial) {
                           abandonInHand_.emit(asio::cancellation_type::terminal);
                       }
                       if (!asideWaiting_.empty()) {
                           Aside next = std::move(asideWaiting_.front());
                           asideWaiting_.pop_front();
                           startAside(std::move(next));
                       }
                       messageWaiting_.notify();
                   });
}

asio::awaitable<void> InputRelay::dispatch() {
    for (;;) {
        while (waiting_.empty() && !ended_) co_await messageWaiting_.wait();
        if (waiting_.empty()) break;
        ClientMessage message = std::move(waiting_.front());
        waiting_.pop_front();
        waitingBytes_ -= message.bytes.size();
        roomFreed_.notify();
        inHand_ = true;
        inHandId_ = message.info ? message.info->id : std::nullopt;
        ++inHandSerial_;
        co_await asio::co_spawn(bridge_.strand(), bridge_.handle(std::move(message)),
                                asio::bind_cancellation_slot(abandonInHand_.slot(), asio::use_awaitable));
        abandonInHand_.slot().clear();
        inHandId_.reset();
        inHand_ = false;
    }
    while (asideInFlight_ > 0) co_await messageWaiting_.wait();
    dispatchDone_ = true;
    finished_.notify();
}

}  // namespace velmorant
