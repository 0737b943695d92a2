#include "startup/input_relay.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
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
    return info->isResponse() || (info->method == "notifications/cancelled" && !info->id);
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
        line->erase(offset + length);
        line->erase(0, offset);

        auto message = ClientMessage::from(std::move(*line));
        if (inHand_ && goesAside(message)) {
            ++asideInFlight_;
            asio::co_spawn(bridge_.strand(), bridge_.handleAside(std::move(message)), [this](std::exception_ptr) {
                --asideInFlight_;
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
        inHand_ = true;
        co_await asio::co_spawn(bridge_.strand(), bridge_.handle(std::move(message)), asio::use_awaitable);
        inHand_ = false;
    }
    while (asideInFlight_ > 0) co_await sleepUntilWoken();
}

asio::awaitable<void> InputRelay::sleepUntilWoken() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace velmorant
