#pragma once
// Feeds the client's lines to the Bridge. Requests and notifications reach it
// strictly one at a time, in input order. Reading goes on while one is in
// hand, so that the client's answer to a request of the app (and a
// cancellation) can go out beside the request in flight instead of waiting
// behind the very request that waits for it.
#include <cstddef>
#include <deque>

#include <boost/asio/awaitable.hpp>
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
    bool ended_ = false;   // standard input has ended
    std::size_t asideInFlight_ = 0;
};

// A client message that is forwarded at once while another is in hand.
bool goesAside(const ClientMessage& message);

}  // namespace velmorant
