#include "platform/std_streams.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace velmorant {

bool writeWhole(int fd, std::string_view a, std::string_view b, std::string_view c) {
    iovec parts[3] = {
        {const_cast<char*>(a.data()), a.size()},
        {const_cast<char*>(b.data()), b.size()},
        {const_cast<char*>(c.data()), c.size()},
    };
    iovec* next = parts;
    int count = 3;
    while (count > 0) {
        if (next->iov_len == 0) {
            ++next, --count;
            continue;
        }
        const ssize_t written = ::writev(fd, next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Someone made the descriptor non-blocking: wait until it drains.
                pollfd waiting{fd, POLLOUT, 0};
                if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next, --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

void log(std::string_view message) { writeWhole(2, "[velmorant-mcp] ", message, "\n"); }

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace velmorant
