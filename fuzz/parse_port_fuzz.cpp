// The port rule of VELMORANT_MCP_PORT agrees with a plain reading: an
// optional sign, one or more ASCII digits, a value that fits 64 bits signed.
#include <optional>

#include "check.hpp"
#include "app/config.hpp"

namespace {

std::optional<std::int64_t> plainReading(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Magnitudes beyond 2^63 are all too big; stop counting at 2^63 + 1.
    constexpr std::uint64_t limit = std::uint64_t(1) << 63;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude > limit / 10 ? limit + 1 : magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    if (magnitude > limit || (!negative && magnitude == limit)) return std::nullopt;
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    VELMORANT_REQUIRE(velmorant::parsePort(text) == plainReading(text));
    return 0;
}
