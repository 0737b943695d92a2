// Small text helpers: base64 for raw bytes in control lines, UTF-8 checks
// for recorded bodies, random hex for session ids.
#include "state.hpp"

#include <array>
#include <random>

namespace standin {

namespace {
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Four output characters for each started group of three bytes: for example, 4 bytes give (4 +
    // 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each whole group of three bytes is packed into a 24-bit number, and that number is cut into
    // four 6-bit alphabet indexes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                          std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // When one or two bytes are left over, the missing bits count as zero. One leftover byte gives
    // two characters plus "==", and two give three characters plus "=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // The reverse table is rebuilt on every call. A value of -1 marks a byte that is not in the
    // alphabet, and such a byte rejects the whole text.
    std::array<int, 256> value;
    value.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) value[std::uint8_t(alphabet[i])] = int(i);
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        // '=' is counted wherever it appears, and any data character after it fails the decode.
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0 || value[std::uint8_t(c)] < 0) return std::nullopt;
        acc = (acc << 6) | std::uint32_t(value[std::uint8_t(c)]);
        bits += 6;
        // A byte is emitted each time 8 bits have built up. Any leftover bits (fewer than 8) are
        // dropped at the end. Bits shifted above the top of acc are lost, but the & 0xFF only
        // reads the low bits.
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // Only the number of '=' signs is checked here; the length of the text is not.
    if (padding > 2) return std::nullopt;
    return out;
}

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = std::uint8_t(s[i]);
        std::size_t len;
        std::uint32_t cp;
        // ASCII bytes stand alone. For other bytes, the lead byte's high bits give the sequence
        // length, and its remaining bits start the code point.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string fails.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = std::uint8_t(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms are rejected by the smallest code point each length may carry: for
        // example, C0 80 decodes to 0, which is below 0x80. Code points above U+10FFFF and UTF-16
        // surrogates are rejected too.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string randomHex(std::size_t digits) {
    // The generator is static, so it is seeded once and every call shares its state.
    static std::mt19937_64 gen{std::random_device{}()};
    std::string out;
    while (out.size() < digits) out += "0123456789abcdef"[gen() & 15];
    return out;
}

// A body that parses as any JSON value is labelled JSON; anything else is labelled UTF-8 text.
std::string_view contentTypeFor(std::string_view body) {
    boost::system::error_code ec;
    json::parse(body, ec);
    return ec ? "text/plain; charset=utf-8" : "application/json";
}

}  // namespace standin
