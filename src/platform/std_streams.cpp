/*
 * Writes byte pieces to a descriptor with writev and resumes after partial writes, interrupted
 * calls and non-blocking refusals, until every byte is out or the descriptor fails. writeWhole and
 * the log lines pass up to four fixed pieces, and LineWriter batches lines as two pieces each.
 */
#include "platform/std_streams.hpp"

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace velmorant {

namespace {

// Writes every part, looping only on partial writes.
bool writeParts(int fd, iovec* next, int count) noexcept {
    while (count > 0) {
        // Empty parts are stepped over, so writev is only called with at least one byte left in
        // the first part.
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
                // Retries once poll reports the descriptor writable or was interrupted; a poll
                // error ends the write as failed.
                if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        // Drops the parts written in full. For example, 10 bytes written over parts of 4 and 8
        // drop the first and leave 6 to trim from the second, which keeps 2.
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

}  // namespace

bool writeWhole(int fd, std::string_view a, std::string_view b, std::string_view c, std::string_view d) noexcept {
    iovec parts[4] = {
        {const_cast<char*>(a.data()), a.size()},
        {const_cast<char*>(b.data()), b.size()},
        {const_cast<char*>(c.data()), c.size()},
        {const_cast<char*>(d.data()), d.size()},
    };
    return writeParts(fd, parts, 4);
}

void LineWriter::writeLines(const std::vector<std::string_view>& texts) const {
    // Two parts a line (the text and its LF), within the system's limit.
    constexpr std::size_t linesPerWrite = 512;
    static char lineFeed = '\n';
    iovec parts[2 * linesPerWrite];
    // Each pass sends at most 512 lines as 1024 parts; a failed pass drops the lines not yet
    // written.
    for (std::size_t first = 0; first < texts.size(); first += linesPerWrite) {
        const std::size_t count = std::min(linesPerWrite, texts.size() - first);
        for (std::size_t i = 0; i < count; ++i) {
            parts[2 * i] = {const_cast<char*>(texts[first + i].data()), texts[first + i].size()};
            parts[2 * i + 1] = {&lineFeed, 1};
        }
        if (!writeParts(fd_, parts, static_cast<int>(2 * count))) return;
    }
}

void log(std::string_view message) noexcept { writeWhole(2, "[velmorant-mcp] ", message, "\n"); }

void log(std::string_view first, std::string_view second) noexcept {
    writeWhole(2, "[velmorant-mcp] ", first, second, "\n");
}

// With SIGPIPE ignored, a write to a closed pipe returns EPIPE instead of ending the process.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace velmorant
