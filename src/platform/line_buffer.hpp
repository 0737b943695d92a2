#pragma once
// Splits a byte stream into lines as the bytes arrive. A line ends at LF, at
// CR LF, or at a lone CR; the terminator is not part of the line. A CR hands
// its line over at once: a LF that follows it is then skipped, so no line
// waits for the next byte. Lines have no length limit.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/buffer_memory.hpp"
#include "platform/large_pages.hpp"

namespace velmorant {

namespace lines {

// Where the first line in `chunk` ends (its LF or CR); npos when it has no end yet.
inline std::size_t findTerminator(std::string_view chunk) {
    const char* begin = chunk.data();
    const void* lf = std::memchr(begin, '\n', chunk.size());
    const std::size_t scan = lf ? static_cast<const char*>(lf) - begin : chunk.size();
    const void* cr = std::memchr(begin, '\r', scan);
    if (cr) return static_cast<const char*>(cr) - begin;
    return lf ? scan : std::string_view::npos;
}

}  // namespace lines

// The lines of a stream, for a reader that can put the bytes anywhere: it
// reads straight into space(), and commit() hands over every line the new
// bytes complete as a view into this buffer. An unfinished line stays where it is
// and the next read lands right after it, so a line is never copied piece by
// piece, however long it is (the buffer grows with realloc, which can move a
// large block by remapping its pages rather than copying them).
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(data_); }

    // Room for at least `atLeast` more bytes at the end of the data.
    std::pair<char*, std::size_t> space(std::size_t atLeast) {
        if (capacity_ - end_ < atLeast && begin_ > 0) {
            std::memmove(data_, data_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - end_ < atLeast) {
            const std::size_t grown = std::max(2 * capacity_, end_ + atLeast);
            char* data = static_cast<char*>(std::realloc(data_, grown));
            if (!data) throw std::bad_alloc();
            data_ = data;
            bufferMemory::grew(capacity_, grown);
            capacity_ = grown;
            preferLargePages(data_, blockSize(data_, grown));
        }
        return {data_ + end_, capacity_ - end_};
    }

    // Gives the memory of a large line back once it has been handed over:
    // the buffer never keeps the size of the longest line it has seen.
    // Returns whether it did.
    bool shrink() {
        constexpr std::size_t kept = 256 * 1024;
        const std::size_t pending = end_ - begin_;
        if (capacity_ <= 4 * kept || pending > kept) return false;
        std::memmove(data_, data_ + begin_, pending);
        end_ = pending;
        begin_ = 0;
        if (char* data = static_cast<char*>(std::realloc(data_, 2 * kept))) {
            data_ = data;
            capacity_ = 2 * kept;
        }
        return true;
    }

    std::size_t capacity() const { return capacity_; }

    // `count` bytes were written at space(); onLine(std::string_view) for
    // every line they complete.
    template <class OnLine>
    void commit(std::size_t count, OnLine&& onLine) {
        end_ += count;
        if (skipLf_ && begin_ < end_) {
            skipLf_ = false;
            if (data_[begin_] == '\n') ++begin_;
        }
        while (begin_ < end_) {
            const std::size_t from = begin_ + scanned_;
            const std::size_t at = lines::findTerminator(std::string_view(data_ + from, end_ - from));
            if (at == std::string_view::npos) {
                scanned_ = end_ - begin_;
                return;
            }
            const std::size_t lineEnd = from + at;
            std::size_t next = lineEnd + 1;
            if (data_[lineEnd] == '\r') {
                if (next < end_) {
                    if (data_[next] == '\n') ++next;
                } else {
                    skipLf_ = true;
                }
            }
            const std::string_view line(data_ + begin_, lineEnd - begin_);
            begin_ = next;
            scanned_ = 0;
            onLine(line);
        }
        begin_ = end_ = 0;
    }

    // At the end of the stream: hands over a last line that had no terminator.
    template <class OnLine>
    void finish(OnLine&& onLine) {
        skipLf_ = false;
        if (begin_ == end_) return;
        const std::string_view last(data_ + begin_, end_ - begin_);
        begin_ = end_ = scanned_ = 0;
        onLine(last);
    }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;    // the first byte not handed over yet
    std::size_t end_ = 0;      // the end of the bytes written
    std::size_t scanned_ = 0;  // bytes from begin_ on known to end no line
    bool skipLf_ = false;      // the data ended with a CR that ended a line
};

}  // namespace velmorant
