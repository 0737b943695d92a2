// The line readers of standard input and of event streams: a stream gives the
// same lines however it is cut into reads, and those are the lines a plain
// reading of LF, CR LF and lone CR gives.
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "line_splitter.hpp"

namespace {

using Lines = std::vector<std::string>;

// Byte by byte: LF, CR LF and a lone CR end a line; a last line without a
// terminator counts when it is not empty.
Lines plainReading(std::string_view stream) {
    Lines lines;
    std::string current;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const char c = stream[i];
        if (c != '\n' && c != '\r') {
            current += c;
            continue;
        }
        lines.push_back(std::move(current));
        current.clear();
        if (c == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') ++i;
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const velmorant::fuzz::Arrival arrival(input);

    Lines got;
    velmorant::fuzz::LineSplitter splitter;
    auto collect = [&](std::string_view line) {
        VELMORANT_REQUIRE(line.find_first_of("\r\n") == std::string_view::npos);
        got.emplace_back(line);
    };
    for (const auto portion : arrival.portions) splitter.feed(portion, collect);
    splitter.finish(collect);

    VELMORANT_REQUIRE(got == plainReading(arrival.whole));

    // The splitter starts over cleanly after finish(): the stream again, in
    // one read, gives the same lines.
    Lines again;
    splitter.feed(arrival.whole, [&](std::string_view line) { again.emplace_back(line); });
    splitter.finish([&](std::string_view line) { again.emplace_back(line); });
    VELMORANT_REQUIRE(again == got);

    // The buffer that is read into directly: each read asks for room of one
    // of the chosen sizes and fills as much of it as the portion has.
    Lines buffered;
    velmorant::LineBuffer buffer;
    auto keep = [&](std::string_view line) { buffered.emplace_back(line); };
    std::size_t reads = 0;
    for (auto portion : arrival.portions) {
        do {
            const std::size_t wanted = arrival.readSizes[reads++ % arrival.readSizes.size()];
            const auto [room, capacity] = buffer.space(wanted);
            VELMORANT_REQUIRE(capacity >= wanted);
            const std::size_t count = std::min(capacity, portion.size());
            if (count) std::memcpy(room, portion.data(), count);
            portion.remove_prefix(count);
            buffer.commit(count, keep);
        } while (!portion.empty());
    }
    buffer.finish(keep);
    VELMORANT_REQUIRE(buffered == got);
    return 0;
}
