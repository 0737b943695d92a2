#pragma once
// Feeds the client's lines to the Bridge. Each message goes out as soon as it
// is read, in the order read, beside those still in flight. Requests and the
// other messages (notifications, the client's answers to the app) are
// counted apart, so that an answer the app waits for never waits behind the
// requests; past either bound the message waits, in order, and past the
// read-ahead bound reading stops and the pipe pushes back on the client.
//
// At the end of input every message read goes out, the answers under way get
// a short grace, and then everything still open is closed.
//
// Its coroutines run on the Bridge's strand, like the Bridge's own.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "bridge/bridge.hpp"
#include "platform/stdin_reader.hpp"
#include "platform/timings.hpp"
#include "platform/wakeup.hpp"

namespace velmorant {

class InputRelay {
public:
    InputRelay(Bridge& bridge, const Timings& timings) : bridge_(bridge), timings_(timings) {}

    // Returns once the relay is over: at the end of input, once every line
    // read has been answered or the grace has passed; after stop(); or at
    // once with the error when standard input could not be read. Every
    // stream is closed by then. Run it on the Bridge's strand.
    boost::asio::awaitable<boost::system::error_code> run(StdinReader& input);

    // Ends the relay now (the connector was asked to stop): nothing more is
    // read, and everything still open is closed. Call on the Bridge's strand.
    void stop();

private:
    boost::asio::awaitable<void> read(StdinReader& input);
    boost::asio::awaitable<void> graceTimer();
    // Starts what waits, as far as the bounds allow (all of it once input has ended).
    void pump();
    // Whether a message of `size` bytes may go out now, with `counter` of its kind in flight.
    bool roomFor(std::size_t size, std::size_t counter, std::size_t bound) const;
    void send(ClientMessage message, std::size_t& counter);
    void settledOne(std::size_t& counter, std::size_t size);
    // A cancellation of a request that has not gone out yet: it never will.
    void dropQueued(const ClientMessage& cancellation);
    bool aheadIsFull() const;
    std::size_t inFlight() const { return requestsInFlight_ + othersInFlight_; }

    Bridge& bridge_;
    const Timings& timings_;
    // The reader waits on one, run on the other.
    Wakeup roomFreed_;
    Wakeup changed_;
    std::deque<ClientMessage> requests_;
    std::deque<ClientMessage> others_;
    std::size_t queuedBytes_ = 0;
    std::size_t requestsInFlight_ = 0;
    std::size_t othersInFlight_ = 0;
    std::size_t bytesInFlight_ = 0;
    bool ended_ = false;      // standard input has ended
    bool stopped_ = false;    // stop() was called
    bool graceOver_ = false;  // the end-of-input grace has passed
    boost::system::error_code readError_;
};

}  // namespace velmorant
