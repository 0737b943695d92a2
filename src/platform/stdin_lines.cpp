#include "platform/stdin_lines.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmorant {

namespace asio = boost::asio;

StdinLines::StdinLines(const asio::any_io_executor& executor, int fd) : fd_(fd), readiness_(executor) {
    struct stat info;
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) return;  // a file never blocks
    // Readiness is watched on a duplicate, so the descriptor the client gave
    // us keeps its flags (no non-blocking mode is ever set on it).
    const int watched = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (watched < 0) return;
    boost::system::error_code ec;
    readiness_.assign(watched, ec);
    if (ec) {
        ::close(watched);
        return;
    }
    pollable_ = true;
}

asio::awaitable<boost::system::error_code> StdinLines::readMore() {
    constexpr std::size_t readSize = 64 * 1024;
    for (;;) {
        if (pollable_) {
            auto [ec] = co_await readiness_.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_not_supported) {
                // The reactor cannot watch this kind of descriptor (/dev/null):
                // it never blocks either, so it is simply read.
                pollable_ = false;
            } else if (ec) {
                co_return ec;
            }
        }
        // Bytes land behind the unfinished line, so a long line is never
        // copied piece by piece.
        auto [data, room] = buffer_.space(readSize);
        const ssize_t got = ::read(fd_, data, room);
        if (got > 0) {
            buffer_.commit(static_cast<std::size_t>(got), [this](std::string_view line) { lines_.emplace_back(line); });
            co_return boost::system::error_code{};
        }
        if (got == 0) {
            ended_ = true;
            buffer_.finish([this](std::string_view line) { lines_.emplace_back(line); });
            co_return boost::system::error_code{};
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        co_return boost::system::error_code(errno, boost::system::system_category());
    }
}

asio::awaitable<std::optional<std::string>> StdinLines::next(boost::system::error_code& error) {
    error = {};
    while (lines_.empty() && !ended_) {
        error = co_await readMore();
        if (error) co_return std::nullopt;
    }
    if (lines_.empty()) co_return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    co_return line;
}

}  // namespace velmorant
