// Shared by the fuzz targets: a broken property stops the run with a message,
// so libFuzzer keeps the input that broke it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace velmorant::fuzz {

[[noreturn]] inline void fail(const char* property, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, property);
    std::abort();
}

#define VELMORANT_REQUIRE(condition) \
    ((condition) ? void(0) : ::velmorant::fuzz::fail(#condition, __FILE__, __LINE__))

// A byte stream and the portions it arrives in: the input picks up to 16 cut
// points and as many read sizes, then the rest of it is the stream. Empty
// portions happen too.
struct Arrival {
    std::string whole;
    std::vector<std::string_view> portions;
    std::vector<std::size_t> readSizes;  // at least one, each 1..65536

    explicit Arrival(FuzzedDataProvider& input) {
        std::vector<std::size_t> cuts(input.ConsumeIntegralInRange<std::size_t>(0, 16));
        for (auto& cut : cuts) cut = input.ConsumeIntegral<std::uint16_t>();
        readSizes.resize(cuts.size() + 1);
        for (auto& readSize : readSizes) readSize = std::size_t(input.ConsumeIntegral<std::uint16_t>()) + 1;
        whole = input.ConsumeRemainingBytesAsString();
        for (auto& cut : cuts) cut %= whole.size() + 1;
        std::sort(cuts.begin(), cuts.end());
        const std::string_view all(whole);
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            portions.push_back(all.substr(from, cut - from));
            from = cut;
        }
        portions.push_back(all.substr(from));
    }
};

}  // namespace velmorant::fuzz
