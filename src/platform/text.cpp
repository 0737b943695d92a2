/*
 * Decodes UTF-8 one code point at a time, both to validate text and to trim Unicode white space
 * from either end. decodeFirst checks the lead byte, continuation bytes, overlong forms,
 * surrogates and the U+10FFFF limit. decodeLast finds the start of the final sequence and reuses
 * decodeFirst. trimWith peels code points from each end while a predicate accepts them.
 */
#include "platform/text.hpp"

#include <cstdint>

namespace velmorant {
namespace {

bool isSpaceSeparator(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isWhitespaceOrNewline(char32_t c) {
    return isSpaceSeparator(c) || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at the start of `text`; returns its
// length, or 0 when the bytes there are not valid UTF-8.
std::size_t decodeFirst(std::string_view text, char32_t& out) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte fixes the length and the smallest value that length may hold. For example, C0
    // 80 decodes to 0, which is below 0x80, so it is rejected as overlong.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!isContinuation(b)) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

// Decodes the last code point of `text`; returns its length, or 0.
std::size_t decodeLast(std::string_view text, char32_t& out) {
    std::size_t start = text.size();
    // Walks back over at most three continuation bytes to a lead byte. If the last four bytes are
    // all continuations, start stops on one of them and decodeFirst rejects it.
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        start = text.size() - back;
        if (!isContinuation(static_cast<unsigned char>(text[start]))) break;
    }
    if (start == text.size()) return 0;
    const std::size_t length = decodeFirst(text.substr(start), out);
    // The sequence must end exactly at the end of the text, so C3 A9 80 yields 0, because the
    // decode covers two of the three bytes.
    return length == text.size() - start ? length : 0;
}

template <class Predicate>
std::string_view trimWith(std::string_view text, Predicate removable) {
    char32_t c;
    // Stops at the first code point that is kept, or at bytes that do not decode, which are never
    // removed.
    while (std::size_t n = decodeFirst(text, c)) {
        if (!removable(c)) break;
        text.remove_prefix(n);
    }
    while (std::size_t n = decodeLast(text, c)) {
        if (!removable(c)) break;
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t size = bytes.size();
    while (i < size) {
        // Runs of ASCII are the common case: skip them eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            // The copy reads eight bytes without alignment demands; any byte with its top bit set
            // ends the skip.
            __builtin_memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= size) break;
        // ASCII bytes in a tail shorter than eight, or just before a non-ASCII byte, are taken one
        // at a time.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c;
        const std::size_t n = decodeFirst(bytes.substr(i), c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trimSpaces(std::string_view text) {
    return trimWith(text, [](char32_t c) { return c == 0x09 || isSpaceSeparator(c); });
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return trimWith(text, isWhitespaceOrNewline);
}

}  // namespace velmorant
