#pragma once
// Feeds the client's lines to the Bridge. Requests and notifications reach it
// strictly one at a time, in input order. Reading goes on while one is in
// hand, so that the client's answer to a request of the app (and a
// cancellation) can go out beside the request in flight instead of waiting
// behind the very request that waits for it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "bridge/bridge.hpp"
#include "platform/stdin_reader.hpp"
#include "platform/wakeup.hpp"

namespace velmorant {

class InputRelay {
public:
    // How far the relay reads ahead of the message in hand. Past this the
    // reader stops and the pipe pushes back on the client; an answer to the
    // app only waits behind it when the client has sent this many requests
    // ahead of it.
    static constexpr std::size_t aheadMessages = 64;
    static constexpr std::size_t aheadBytes = 4 * 1024 * 1024;
    // Messages sent aside at once; more wait in order for one to finish, so
    // a burst of answers cannot use up the process's descriptors.
    static constexpr std::size_t asideAtOnce = 8;

    explicit InputRelay(Bridge& bridge) : bridge_(bridge) {}

    // Returns at the end of input once every line read has been handled, or
    // at once with the error when standard input could not be read.
    boost::asio::awaitable<boost::system::error_code> run(StdinReader& input);

private:
    boost::asio::awaitable<void> read(StdinReader& input);
    boost::asio::awaitable<void> dispatch();
    // A message that goes out beside the one in hand.
    struct Aside {
        ClientMessage message;
        bool cancelsInHand;     // a cancellation of the request in hand
        std::uint64_t inHandSerial;
    };
    void sendAside(ClientMessage message);
    void startAside(Aside aside);
    bool waitingIsFull() const { return waiting_.size() >= aheadMessages || waitingBytes_ >= aheadBytes; }

    Bridge& bridge_;
    // Each of the three coroutines (read, dispatch, run) waits on one of its
    // own, notified when the state it waits for may have come.
    Wakeup messageWaiting_;  // dispatch
    Wakeup roomFreed_;       // read, when it is far enough ahead
    Wakeup finished_;        // run
    std::deque<ClientMessage> waiting_;
    std::size_t waitingBytes_ = 0;
    bool inHand_ = false;  // a message is being handled
    std::optional<std::string> inHandId_;
    std::uint64_t inHandSerial_ = 0;
    // Stops the wait for the answer to the message in hand once the client has
    // cancelled it: the app sends no answer to a cancelled request.
    boost::asio::cancellation_signal abandonInHand_;
    bool ended_ = false;  // standard input has ended
    std::size_t asideInFlight_ = 0;
    std::deque<Aside> asideWaiting_;
    bool dispatchDone_ = false;
    boost::system::error_code readError_;
};

}  // namespace velmorant
