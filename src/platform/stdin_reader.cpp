#include "platform/stdin_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <exception>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/completion.hpp"
#include "platform/line_buffer.hpp"

namespace velmorant {

namespace asio = boost::asio;
using boost::system::error_code;

// What the reading thread and the consumer share. The thread holds it too, so
// it lives as long as either side.
struct StdinReader::Shared : std::enable_shared_from_this<Shared> {
    Shared(const asio::any_io_executor& executor, int fd) : fd(fd), executor(executor), wake(executor) {}

    const int fd;
    asio::any_io_executor executor;
    // Touched only on the executor: the consumer sleeps on it and the thread's
    // posted wake-up cancels it.
    asio::steady_timer wake;

    std::mutex mutex;
    std::condition_variable roomFreed;
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    bool ended = false;
    error_code error;
    // An allocation failure on the reading thread, rethrown to the consumer.
    std::exception_ptr failure;
    bool consumerWaiting = false;

    bool full() const { return lines.size() >= aheadLines || bytes >= aheadBytes; }

    // On the reading thread, with the lock held: wakes the consumer when it
    // sleeps. One wake-up covers every line of the same read.
    void wakeConsumer(std::unique_lock<std::mutex>&) {
        if (!consumerWaiting) return;
        consumerWaiting = false;
        asio::post(executor, [self = shared_from_this()]() { self->wake.cancel(); });
    }
};

namespace {

// Waits until the descriptor has something to read, for a descriptor that
// someone else made non-blocking. Our own flags stay as they are.
void awaitReadable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
    }
}

void readLoop(const std::shared_ptr<StdinReader::Shared>& shared) {
    constexpr std::size_t readSize = 64 * 1024;
    LineBuffer buffer;
    std::deque<std::string> ready;
    std::size_t readyBytes = 0;
    auto collect = [&](std::string_view line) {
        ready.emplace_back(line);
        readyBytes += line.size();
    };
    auto handOver = [&](bool ended, error_code error) {
        std::unique_lock lock(shared->mutex);
        for (auto& line : ready) shared->lines.push_back(std::move(line));
        shared->bytes += readyBytes;
        ready.clear();
        readyBytes = 0;
        shared->ended = ended;
        shared->error = error;
        shared->wakeConsumer(lock);
        // Read no further ahead of the consumer than the bound.
        if (!ended) shared->roomFreed.wait(lock, [&] { return !shared->full(); });
    };
    try {
        for (;;) {
            auto [data, room] = buffer.space(readSize);
            const ssize_t got = ::read(shared->fd, data, room);
            if (got > 0) {
                buffer.commit(static_cast<std::size_t>(got), collect);
                // A large line is gone: its memory goes back.
                buffer.shrink();
                if (!ready.empty()) handOver(false, {});
                continue;
            }
            if (got == 0) {
                buffer.finish(collect);
                handOver(true, {});
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                awaitReadable(shared->fd);
                continue;
            }
            handOver(true, error_code(errno, boost::system::system_category()));
            return;
        }
    } catch (...) {
        ready.clear();
        std::unique_lock lock(shared->mutex);
        shared->failure = std::current_exception();
        shared->ended = true;
        shared->wakeConsumer(lock);
    }
}

}  // namespace

StdinReader::StdinReader(const asio::any_io_executor& executor, int fd)
    : shared_(std::make_shared<Shared>(executor, fd)) {
    std::thread(readLoop, shared_).detach();
}

StdinReader::~StdinReader() = default;

asio::awaitable<std::optional<std::string>> StdinReader::next(error_code& error) {
    error = {};
    for (;;) {
        {
            std::unique_lock lock(shared_->mutex);
            if (!shared_->lines.empty()) {
                std::string line = std::move(shared_->lines.front());
                shared_->lines.pop_front();
                shared_->bytes -= line.size();
                shared_->roomFreed.notify_one();
                co_return line;
            }
            if (shared_->failure) std::rethrow_exception(shared_->failure);
            if (shared_->ended) {
                error = shared_->error;
                co_return std::nullopt;
            }
            shared_->consumerWaiting = true;
        }
        shared_->wake.expires_at(asio::steady_timer::time_point::max());
        co_await shared_->wake.async_wait(errorAsValue);
    }
}

error_code checkStdinOpen() {
    if (::fcntl(0, F_GETFD) == -1 && errno == EBADF) return error_code(EBADF, boost::system::system_category());
    return {};
}

}  // namespace velmorant
