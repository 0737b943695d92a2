// Lines of a byte stream for a caller that already holds the bytes in chunks:
// the fuzz targets and the tests use it to drive the connector's LineBuffer
// with any cut of a stream into reads.
#pragma once

#include <cstring>
#include <string_view>

#include "platform/line_buffer.hpp"

namespace velmorant::fuzz {

class LineSplitter {
public:
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& onLine) {
        if (chunk.empty()) return;
        auto [data, room] = buffer_.space(chunk.size());
        (void)room;
        std::memcpy(data, chunk.data(), chunk.size());
        buffer_.commit(chunk.size(), onLine);
        // As the stdin reader does after every read.
        buffer_.shrink();
    }
    template <class OnLine>
    void finish(OnLine&& onLine) {
        buffer_.finish(onLine);
    }

private:
    LineBuffer buffer_;
};

}  // namespace velmorant::fuzz
