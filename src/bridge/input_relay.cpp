/*
 * Feeds client lines to the Bridge under bounds on queued and in-flight messages and bytes. The
 * read coroutine trims each line, lets a cancellation drop the request it names from the queue,
 * sorts the message into the request or other queue, and calls pump. pump starts messages from
 * each queue while roomFor allows, and the completion callback of each start runs settledOne,
 * which releases the counts and pumps again. run only watches the flags that read, settledOne,
 * stop and graceTimer set before notifying changed_, then drains, waits out the grace and closes
 * everything.
 */
#include "bridge/input_relay.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/bounds.hpp"
#include "platform/completion.hpp"
#include "platform/pause.hpp"
#include "platform/text.hpp"

namespace velmorant {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A request waits for an answer; everything else only for its delivery.
bool isRequest(const ClientMessage& message) {
    // A response from the client has an id but no method, so it goes with the others and never
    // waits behind requests.
    return message.info && message.info->id && message.info->hasMethod;
}

}  // namespace

asio::awaitable<error_code> InputRelay::run(StdinReader& input) {
    asio::co_spawn(bridge_.strand(), read(input), rethrowAtTop);
    while (!ended_ && !readError_ && !stopped_) co_await changed_.wait();
    // A read error ends the relay at once, even with requests in flight.
    if (readError_) {
        bridge_.closeEverything();
        co_return readError_;
    }
    if (!stopped_) {
        // Every message read goes out; the streams that only linger after
        // their answer close now, and the answers under way get a grace.
        pump();
        bridge_.beginClosing();
        asio::co_spawn(bridge_.strand(), graceTimer(), rethrowAtTop);
        while (inFlight() > 0 && !graceOver_ && !stopped_) co_await changed_.wait();
    }
    bridge_.closeEverything();
    co_return error_code{};
}

void InputRelay::stop() {
    stopped_ = true;
    changed_.notify();
}

asio::awaitable<void> InputRelay::graceTimer() {
    co_await pauseFor(timings_.endOfInputGrace);
    graceOver_ = true;
    changed_.notify();
}

asio::awaitable<void> InputRelay::read(StdinReader& input) {
    for (;;) {
        while (aheadIsFull() && !stopped_) co_await roomFreed_.wait();
        if (stopped_) co_return;
        error_code error;
        auto line = co_await input.next(error);
        // stop() may have come during the read, in which case the line is discarded.
        if (stopped_) co_return;
        if (error) {
            readError_ = error;
            changed_.notify();
            co_return;
        }
        if (!line) break;
        const std::string_view trimmed = trimSpaces(*line);
        if (trimmed.empty()) continue;  // a blank line gets no answer
        // The line is cut in place to its trimmed span, tail first so that offset stays valid: for
        // "  ab " the offset is 2 and the length 2, erase(4) leaves "  ab", then erase(0, 2)
        // leaves "ab".
        const auto offset = static_cast<std::size_t>(trimmed.data() - line->data());
        const auto length = trimmed.size();
        line->erase(offset + length);
        line->erase(0, offset);

        auto message = ClientMessage::from(std::move(*line));
        // A cancellation removes its request from the queue before it is queued itself, so that
        // request is never sent.
        dropQueued(message);
        queuedBytes_ += message.bytes.size();
        (isRequest(message) ? requests_ : others_).push_back(std::move(message));
        pump();
    }
    ended_ = true;
    changed_.notify();
}

bool InputRelay::aheadIsFull() const {
    return requests_.size() + others_.size() >= bounds::aheadMessages || queuedBytes_ >= bounds::aheadBytes;
}

bool InputRelay::roomFor(std::size_t size, std::size_t counter, std::size_t bound) const {
    if (ended_) return true;  // every message read goes out
    if (counter >= bound) return false;
    // With nothing in flight the byte bound is waived, so one message larger than
    // bounds::bytesInFlight still goes out instead of waiting forever.
    return inFlight() == 0 || bytesInFlight_ + size <= bounds::bytesInFlight;
}

void InputRelay::pump() {
    while (!requests_.empty() && roomFor(requests_.front().bytes.size(), requestsInFlight_, bounds::requestsInFlight)) {
        auto message = std::move(requests_.front());
        requests_.pop_front();
        send(std::move(message), requestsInFlight_);
    }
    while (!others_.empty() && roomFor(others_.front().bytes.size(), othersInFlight_, bounds::othersInFlight)) {
        auto message = std::move(others_.front());
        others_.pop_front();
        send(std::move(message), othersInFlight_);
    }
}

void InputRelay::send(ClientMessage message, std::size_t& counter) {
    const std::size_t size = message.bytes.size();
    queuedBytes_ -= size;
    bytesInFlight_ += size;
    ++counter;
    // counter is one of the two member counters, so settledOne lowers the same one that send
    // raised.
    bridge_.start(std::move(message), [this, &counter, size] { settledOne(counter, size); });
    roomFreed_.notify();
}

void InputRelay::settledOne(std::size_t& counter, std::size_t size) {
    --counter;
    bytesInFlight_ -= size;
    // After stop nothing new starts, but run is still woken so it can see inFlight fall.
    if (!stopped_) pump();
    changed_.notify();
}

void InputRelay::dropQueued(const ClientMessage& cancellation) {
    const auto cancelled = cancelledRequest(cancellation);
    if (!cancelled || requests_.empty()) return;
    const auto match = [&](const ClientMessage& queued) {
        return queued.info && queued.info->id && sameId(*queued.info->id, *cancelled);
    };
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (match(*it)) {
            queuedBytes_ -= it->bytes.size();
            it = requests_.erase(it);
        } else {
            ++it;
        }
    }
    roomFreed_.notify();
}

}  // namespace velmorant
