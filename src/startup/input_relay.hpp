#pragma once
// Feeds the client's lines to the Bridge. Requests and notifications reach it
// strictly one at a time, in input order. Reading goes on while one is in
// hand, so that the client's answer to a request of the app (and a
// cancellation) can go out beside the request in flight instead of waiting
// behind the very request that waits for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <deque>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/bridge.hpp"
#include "platform/stdin_lines.hpp"

namespace velmorant {

class InputRelay {
public:
    InputRelay(Bridge& bridge, const boost::asio::any_io_executor& executor) : bridge_(bridge), wake_(executor) {}

    // Returns at the end of input once every line read has been handled.
    // A read error ends the process.
    boost::asio::awaitable<void> run(StdinLines& input);

private:
    boost::asio::awaitable<void> read(StdinLines& input);
    boost::asio::awaitable<void> dispatch();
    boost::asio::awaitable<void> sleepUntilWoken();
    void wake() { wake_.cancel(); }

    Bridge& bridge_;
    boost::asio::steady_timer wake_;
    std::deque<ClientMessage> waiting_;
    bool inHand_ = false;  // a message is being handled
    std::optional<std::string> inHandId_;
    std::uint64_t inHandSerial_ = 0;
    // Stops the wait for the answer to the message in hand once the client has
    // cancelled it: the app sends no answer to a cancelled request.
    boost::asio::cancellation_signal abandonInHand_;
    bool ended_ = false;   // standard input has ended
    std::size_t asideInFlight_ = 0;
};

// A client message that is forwarded at once while another is in hand.
bool goesAside(const ClientMessage& message);

// The id that a "notifications/cancelled" message cancels, as compact JSON.
std::optional<std::string> cancelledRequest(const ClientMessage& message);

}  // namespace velmorant
