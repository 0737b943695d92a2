#pragma once
// Splits a byte stream into lines as the bytes arrive. A line ends at LF, at
// CR LF, or at a lone CR; the terminator is not part of the line. A CR hands
// its line over at once: a LF that follows it is then skipped, so no line
// waits for the next byte. Lines have no length limit.
#include <cstring>
#include <string>
#include <string_view>

namespace velmorant {

class LineSplitter {
public:
    // Calls onLine(std::string_view) for every line that the chunk completes.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& onLine) {
        if (chunk.empty()) return;
        if (skipLf_) {
            skipLf_ = false;
            if (chunk.front() == '\n') chunk.remove_prefix(1);
        }
        while (!chunk.empty()) {
            const std::size_t end = findTerminator(chunk);
            if (end == std::string_view::npos) {
                pending_.append(chunk);
                return;
            }
            if (pending_.empty()) {
                onLine(chunk.substr(0, end));
            } else {
                pending_.append(chunk.substr(0, end));
                onLine(std::string_view(pending_));
                pending_.clear();
            }
            if (chunk[end] == '\r') {
                if (end + 1 < chunk.size()) {
                    if (chunk[end + 1] == '\n') chunk.remove_prefix(1);
                } else {
                    skipLf_ = true;
                }
            }
            chunk.remove_prefix(end + 1);
        }
    }

    // At the end of the stream: hands over a last line that had no terminator.
    template <class OnLine>
    void finish(OnLine&& onLine) {
        skipLf_ = false;
        if (pending_.empty()) return;
        std::string last;
        last.swap(pending_);
        onLine(std::string_view(last));
    }

private:
    static std::size_t findTerminator(std::string_view chunk) {
        const char* begin = chunk.data();
        const void* lf = std::memchr(begin, '\n', chunk.size());
        const std::size_t scan = lf ? static_cast<const char*>(lf) - begin : chunk.size();
        const void* cr = std::memchr(begin, '\r', scan);
        if (cr) return static_cast<const char*>(cr) - begin;
        return lf ? scan : std::string_view::npos;
    }

    std::string pending_;
    bool skipLf_ = false;
};

}  // namespace velmorant
