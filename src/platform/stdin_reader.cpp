#include "platform/stdin_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__) && !defined(VELMORANT_PORTABLE)
#include <sys/epoll.h>
#endif

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#if defined(__linux__) && !defined(VELMORANT_PORTABLE)
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "platform/line_buffer.hpp"
#include "platform/wakeup.hpp"

namespace velmorant {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code lastError() { return error_code(errno, boost::system::system_category()); }

#if defined(__linux__) && !defined(VELMORANT_PORTABLE)
// Whether the descriptor has something to read (or its end) right now.
bool readableNow(int fd) {
    pollfd check{fd, POLLIN, 0};
    return ::poll(&check, 1, 0) > 0;
}
#endif

}  // namespace

class StdinReader::Source {
public:
    virtual ~Source() = default;
    virtual asio::awaitable<std::optional<std::string>> next(error_code& error) = 0;
};

#if defined(__linux__) && !defined(VELMORANT_PORTABLE)

// Reads on the event loop. The descriptor sits in an epoll instance of our
// own, and the loop waits on that instance: it turns readable whenever the
// descriptor is, and only the instance, which nobody else shares, is made
// non-blocking by the wait. A read happens only after the loop reported the
// descriptor ready, or after a read that filled the buffer and a check that
// never waits, so a plain read of a blocking descriptor returns at once.
class StdinReader::LoopSource final : public StdinReader::Source {
public:
    // Nothing when the system cannot watch the descriptor (epoll refuses
    // regular files and /dev/null).
    static std::unique_ptr<LoopSource> open(const asio::any_io_executor& executor, int fd) {
        const int instance = ::epoll_create1(EPOLL_CLOEXEC);
        if (instance < 0) return nullptr;
        epoll_event watched{};
        watched.events = EPOLLIN;
        watched.data.fd = fd;
        if (::epoll_ctl(instance, EPOLL_CTL_ADD, fd, &watched) != 0) {
            ::close(instance);
            return nullptr;
        }
        struct stat status {};
        const bool socket = ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
        return std::unique_ptr<LoopSource>(new LoopSource(executor, fd, instance, socket));
    }

    asio::awaitable<std::optional<std::string>> next(error_code& error) override {
        error = {};
        for (;;) {
            if (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                co_return line;
            }
            if (ended_) {
                error = error_;
                co_return std::nullopt;
            }
            if (readable_) {
                readOnce();
                continue;
            }
            watch();
            co_await arrived_.wait();
        }
    }

private:
    LoopSource(const asio::any_io_executor& executor, int fd, int instance, bool socket)
        : fd_(fd), socket_(socket), readiness_(executor, instance) {}

    // Waits for the descriptor to turn readable. Bytes that came while no
    // wait was pending are not missed: Asio re-arms the descriptor at the
    // start of every wait, and the system then reports what is ready.
    void watch() {
        if (watching_) return;
        watching_ = true;
        readiness_.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
            watching_ = false;
            if (ec) {
                ended_ = true;
                error_ = ec;
            } else {
                readable_ = true;
            }
            arrived_.notify();
        });
    }

    void readOnce() {
        auto [data, room] = buffer_.space(readSize);
        const ssize_t got = readNow(data, room);
        if (got > 0) {
            buffer_.commit(static_cast<std::size_t>(got), [this](std::string_view line) { lines_.emplace_back(line); });
            // A large line is gone: its memory goes back.
            buffer_.shrink();
            // A read that did not fill the buffer took all there was.
            readable_ = static_cast<std::size_t>(got) == room && (socket_ || noWait_ || readableNow(fd_));
            return;
        }
        if (got == 0) {
            buffer_.finish([this](std::string_view line) { lines_.emplace_back(line); });
            ended_ = true;
            return;
        }
        if (errno == EINTR) return;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Drained, or made non-blocking by someone sharing it: wait.
            readable_ = false;
            return;
        }
        ended_ = true;
        error_ = lastError();
    }

    // One read that never waits, where the system offers that per call: a
    // socket (the stdio of a Node.js client is one) with MSG_DONTWAIT, a
    // pipe with RWF_NOWAIT. A terminal, and a pipe on a system without it,
    // get a plain read, made only once the descriptor was seen ready; should
    // someone sharing it take the bytes first, that read waits for the next.
    ssize_t readNow(char* data, std::size_t room) {
        if (socket_) return ::recv(fd_, data, room, MSG_DONTWAIT);
#if defined(RWF_NOWAIT)
        if (noWait_) {
            iovec into{data, room};
            const ssize_t got = ::preadv2(fd_, &into, 1, -1, RWF_NOWAIT);
            if (got >= 0 || (errno != EOPNOTSUPP && errno != EINVAL)) return got;
            noWait_ = false;
        }
#endif
        return ::read(fd_, data, room);
    }

    const int fd_;
    const bool socket_;
    bool noWait_ = true;  // until the system refuses RWF_NOWAIT
    asio::posix::stream_descriptor readiness_;  // our epoll instance
    Wakeup arrived_;
    LineBuffer buffer_;
    std::deque<std::string> lines_;
    bool readable_ = false;
    bool watching_ = false;
    bool ended_ = false;
    error_code error_;
};

#endif

// Reads on a thread of its own with blocking reads, for what the event loop
// cannot watch.
class StdinReader::ThreadSource final : public StdinReader::Source {
public:
    ThreadSource(const asio::any_io_executor& executor, int fd, Stranded stranded)
        : shared_(std::make_shared<Shared>(executor, fd, stranded)) {
        std::thread(readLoop, shared_).detach();
    }

    asio::awaitable<std::optional<std::string>> next(error_code& error) override {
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
            co_await shared_->wake.wait();
        }
    }

private:
    // What waking the consumer needs is small; this much is set aside and
    // freed before a failure is handed over, so that the hand-over finds
    // memory even when a read has used it all up.
    static constexpr std::size_t failureReserve = 64 * 1024;

    // What the reading thread and the consumer share. The thread holds it
    // too, so it lives as long as either side.
    struct Shared : std::enable_shared_from_this<Shared> {
        Shared(const asio::any_io_executor& executor, int fd, Stranded stranded)
            : fd(fd), stranded(stranded), executor(executor), reserve(new char[failureReserve]) {}

        const int fd;
        const Stranded stranded;
        asio::any_io_executor executor;
        // Touched only on the executor: the consumer waits on it and the
        // thread's wake-up, posted there, notifies it.
        Wakeup wake;

        std::mutex mutex;
        std::condition_variable roomFreed;
        std::deque<std::string> lines;
        std::size_t bytes = 0;
        bool ended = false;
        error_code error;
        // An allocation failure on the reading thread, rethrown to the consumer.
        std::exception_ptr failure;
        // Set aside on the consumer's side, before the thread starts, and
        // freed before a failure is handed over.
        std::unique_ptr<char[]> reserve;
        bool consumerWaiting = false;

        bool full() const { return lines.size() >= aheadLines || bytes >= aheadBytes; }

        // On the reading thread, with the lock held: wakes the consumer when
        // it sleeps. One wake-up covers every line of the same read.
        void wakeConsumer(std::unique_lock<std::mutex>&) {
            if (!consumerWaiting) return;
            // Cleared only once the wake-up is on its way: a post that fails
            // for want of memory leaves it set for the failure's own hand-over.
            asio::post(executor, [self = shared_from_this()]() { self->wake.notify(); });
            consumerWaiting = false;
        }
    };

    static void readLoop(const std::shared_ptr<Shared>& shared) {
        try {
            readLines(*shared);
        } catch (...) {
            // What the reading held is freed by now, and the reserve goes too.
            std::unique_lock lock(shared->mutex);
            shared->reserve.reset();
            shared->failure = std::current_exception();
            shared->ended = true;
            try {
                shared->wakeConsumer(lock);
            } catch (...) {
                // The consumer sleeps and cannot be woken without memory:
                // left as it is, the connector would wait for ever. Leaving
                // the thread with the exception would end the process
                // without a word; the owner ends it with the reason instead.
                if (shared->stranded) shared->stranded("std::bad_alloc");
            }
        }
    }

    static void readLines(Shared& shared) {
        LineBuffer buffer;
        std::deque<std::string> ready;
        std::size_t readyBytes = 0;
        auto collect = [&](std::string_view line) {
            ready.emplace_back(line);
            readyBytes += line.size();
        };
        auto handOver = [&](bool ended, error_code error) {
            std::unique_lock lock(shared.mutex);
            for (auto& line : ready) shared.lines.push_back(std::move(line));
            shared.bytes += readyBytes;
            ready.clear();
            readyBytes = 0;
            shared.ended = ended;
            shared.error = error;
            shared.wakeConsumer(lock);
            // Read no further ahead of the consumer than the bound.
            if (!ended) shared.roomFreed.wait(lock, [&] { return !shared.full(); });
        };
        for (;;) {
            auto [data, room] = buffer.space(readSize);
            const ssize_t got = ::read(shared.fd, data, room);
            if (got > 0) {
                buffer.commit(static_cast<std::size_t>(got), collect);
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
                // Someone else made it non-blocking; our flags stay as they are.
                pollfd waiting{shared.fd, POLLIN, 0};
                while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
                }
                continue;
            }
            handOver(true, lastError());
            return;
        }
    }

    std::shared_ptr<Shared> shared_;
};

StdinReader::StdinReader(const asio::any_io_executor& executor, int fd, Stranded stranded) {
#if defined(__linux__) && !defined(VELMORANT_PORTABLE)
    source_ = LoopSource::open(executor, fd);
#endif
    if (!source_) source_ = std::make_unique<ThreadSource>(executor, fd, stranded);
}

StdinReader::~StdinReader() = default;

asio::awaitable<std::optional<std::string>> StdinReader::next(error_code& error) { return source_->next(error); }

error_code checkStdinOpen() {
    if (::fcntl(0, F_GETFD) == -1 && errno == EBADF) return error_code(EBADF, boost::system::system_category());
    return {};
}

}  // namespace velmorant
