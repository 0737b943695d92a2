/*
 * Validates client text as strict JSON in a single forward pass and pulls out only what the
 * connector needs: the top-level id, method, result and error members, or one named member.
 * Scanner moves a pointer from start to end. run and member read the top-level object through
 * topObject, which hands each member's key and raw value span to a callback, while value checks
 * nested content with an explicit stack. Member values come back as compactJson text of the span,
 * and jsonString writes a string literal.
 */
#include "platform/json_message.hpp"

#include <cstdint>
#include <vector>

#include "platform/text.hpp"

namespace velmorant {
namespace {

// A strict JSON reader that validates and, for the top-level object, reports
// each member's key and the span of its value. Containers are tracked on an
// explicit stack, so deep nesting cannot exhaust the call stack.
class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<MessageInfo> run() {
        MessageInfo info;
        skipSpace();
        if (peek() == '{') {
            info.isObject = true;
            // The callback sees members in text order, so a repeated key overwrites what the
            // earlier one set: for {"id":1,"id":2} the id is "2".
            if (!topObject([&info](const std::string& key, std::string_view raw, std::string* text) {
                    if (key == "id") {
                        info.id = compactJson(raw);
                    } else if (key == "method") {
                        info.hasMethod = true;
                        // A method whose value is not a string, such as 5 or null, still sets
                        // hasMethod but leaves method empty, which keeps isResponse false for it.
                        info.method = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
                    } else if (key == "result") {
                        info.hasResult = true;
                    } else if (key == "error") {
                        info.hasError = true;
                    }
                }))
                return std::nullopt;
        } else if (!value()) {
            return std::nullopt;
        }
        // Text after the value, as in {}x or 1 2, makes the whole message invalid rather than
        // being ignored.
        return atEnd() ? std::optional<MessageInfo>(std::move(info)) : std::nullopt;
    }

    std::optional<std::string> member(std::string_view wanted) {
        std::optional<std::string> found;
        skipSpace();
        if (peek() != '{') return std::nullopt;
        if (!topObject([&](const std::string& key, std::string_view raw, std::string*) {
                // Nested keys never reach this callback because value consumes them through
                // memberKey, so only top-level keys match, and a later duplicate wins.
                if (key == wanted) found = compactJson(raw);
            }))
            return std::nullopt;
        return atEnd() ? found : std::nullopt;
    }

private:
    // Bytes are widened through unsigned char so that a byte such as 0xC3 can never equal -1,
    // which marks only the end of the text.
    int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool expect(char c) {
        if (peek() != c) return false;
        ++p_;
        return true;
    }

    bool atEnd() {
        skipSpace();
        return p_ == end_;
    }

    // The top-level object: onMember(key, raw value, decoded text when the
    // value is a string).
    template <class OnMember>
    bool topObject(OnMember onMember) {
        ++p_;  // '{'
        skipSpace();
        if (expect('}')) return true;
        for (;;) {
            skipSpace();
            std::string key;
            if (!string(&key)) return false;
            skipSpace();
            if (!expect(':')) return false;
            skipSpace();
            // The span starts after the leading spaces and ends right after the value, before any
            // spaces that follow, so for "id" : 7 , the span is just 7.
            const char* start = p_;
            const bool isString = peek() == '"';
            std::string decoded;
            if (isString ? !string(&decoded) : !value()) return false;
            const std::string_view raw(start, static_cast<std::size_t>(p_ - start));
            onMember(key, raw, isString ? &decoded : nullptr);
            skipSpace();
            if (expect(',')) continue;
            return expect('}');
        }
    }

    // One complete value of any depth.
    bool value() {
        // Each entry is a container still waiting for its close, so nesting depth is bounded by
        // heap memory rather than by the call stack.
        std::vector<char> open;  // '{' or '['
        for (;;) {
            skipSpace();
            // A value is expected here.
            const int c = peek();
            bool closedEmpty = false;
            if (c == '{' || c == '[') {
                ++p_;
                skipSpace();
                if (expect(c == '{' ? '}' : ']')) {
                    closedEmpty = true;
                } else {
                    open.push_back(static_cast<char>(c));
                    // Inside an object every value must be preceded by a key and a colon, which
                    // are read here and again after each comma.
                    if (c == '{' && !memberKey()) return false;
                    continue;
                }
            }
            if (!closedEmpty && !scalar()) return false;
            // After a value: close containers or move to the next element.
            for (;;) {
                if (open.empty()) return true;
                skipSpace();
                if (expect(',')) {
                    if (open.back() == '{' && !memberKey()) return false;
                    break;
                }
                if (!expect(open.back() == '{' ? '}' : ']')) return false;
                open.pop_back();
            }
        }
    }

    bool memberKey() {
        skipSpace();
        if (!string(nullptr)) return false;
        skipSpace();
        return expect(':');
    }

    bool scalar() {
        switch (peek()) {
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool digits() {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    bool number() {
        expect('-');
        // A leading zero ends the integer part, so 012 reads only 0 here and the caller then fails
        // on the stray 1.
        if (expect('0')) {
            // no further integer digits after a leading zero
        } else if (!digits()) {
            return false;
        }
        // A dot needs at least one digit after it, and so does an exponent, so 1. and 1e fail
        // while 1.5e+3 passes.
        if (expect('.') && !digits()) return false;
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            if (peek() == '+' || peek() == '-') ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hexValue(p_[i]);
            if (v < 0) return false;
            out = out * 16 + static_cast<unsigned>(v);
        }
        p_ += 4;
        return true;
    }

    static void appendUtf8(std::string& out, char32_t c) {
        // Picks the UTF-8 length from the code point: 0xE9 is below 0x800 and gives the two bytes
        // 0xC3 0xA9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Skips the bytes of a string that need no second look here: anything
    // but '"', '\\' and control characters. Eight at a time while a word
    // holds none of them (a text of megabytes is mostly such words).
    void skipPlain() {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        while (end_ - p_ >= 8) {
            std::uint64_t word;
            __builtin_memcpy(&word, p_, 8);
            // XOR turns each byte equal to '"' into zero, and the next line does the same for
            // backslash, so one zero-byte test covers both.
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t backslash = word ^ (ones * '\\');
            // A byte is flagged when it is zero (or below 0x20, for the word
            // itself); no word with none of them is ever flagged.
            const std::uint64_t flagged =
                ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((word - ones * 0x20) & ~word);
            // Any flagged word, even one flagged falsely, goes to the byte loop below, which stops
            // at the exact byte.
            if (flagged & highs) break;
            p_ += 8;
        }
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    }

    // A string literal; decoded into `out` when it is given.
    bool string(std::string* out) {
        if (!expect('"')) return false;
        for (;;) {
            const char* run = p_;
            skipPlain();
            const std::string_view plain(run, static_cast<std::size_t>(p_ - run));
            // A run can stop only at an ASCII byte, so no multibyte character is split across
            // runs. Bytes produced from escapes are built by appendUtf8 and need no check here.
            if (!isValidUtf8(plain)) return false;
            if (out) out->append(plain);
            const int c = peek();
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c != '\\') return false;  // control character or end of text
            ++p_;
            const int e = peek();
            if (e < 0) return false;
            ++p_;
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': {
                    unsigned unit;
                    if (!hex4(unit)) return false;
                    char32_t code = unit;
                    if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                        const char* save = p_;
                        p_ += 2;
                        unsigned low;
                        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            // If the second escape is not a low surrogate, the pointer goes back
                            // so that escape is read on the next loop as a character of its own.
                            p_ = save;
                        }
                    }
                    // An unpaired surrogate, high or low, becomes U+FFFD, since appendUtf8 would
                    // otherwise write it as a three-byte sequence that is not valid UTF-8.
                    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // a lone surrogate
                    if (out) appendUtf8(*out, code);
                    continue;
                }
                default: return false;
            }
            if (out) *out += simple;
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace

std::optional<MessageInfo> inspectMessage(std::string_view message) { return Scanner(message).run(); }

std::optional<std::string> objectMember(std::string_view json, std::string_view key) {
    return Scanner(json).member(key);
}

// Keeps every byte inside strings, spaces and escapes included, and drops white space only between
// tokens: { "a" : "x y" } gives {"a":"x y"}. Nothing here checks the input, so it must already be
// valid JSON.
std::string compactJson(std::string_view validJson) {
    std::string out;
    out.reserve(validJson.size());
    bool inString = false;
    bool escaped = false;
    for (const char c : validJson) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        } else if (c == '"') {
            inString = true;
        }
        out += c;
    }
    return out;
}

// Bytes of 0x80 and above are copied unchanged, so the result is valid JSON only when the input is
// valid UTF-8, and nothing here checks that.
std::string jsonString(std::string_view utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace velmorant
