/*
 * Checks how inspectMessage reads a JSON-RPC message. It keeps the id as its exact JSON text,
 * decodes the method string, and tells objects, responses and a method of the wrong type apart.
 * Any string anywhere in the message that breaks JSON's string rules makes both inspectMessage and
 * objectMember give nothing, while other malformed input may give info without an id. jsonString
 * is checked for the escapes it writes. Further cases cover very deep nesting and word-at-a-time
 * skipping of long strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json_message.hpp"

namespace velmorant {
namespace {

// The id is source text, not a parsed value: 1.0, -0, a number past 64 bits and 1e400 stay as
// written. Whitespace between tokens of an object id is dropped, while string ids keep their
// quotes and escapes undecoded.
TEST(MessageId, KeepsTheExactJsonTextOfTheId) {
    struct Case {
        std::string message;
        std::string id;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "1"},
        {R"({"id":1.0})", "1.0"},
        {R"({"id":-0})", "-0"},
        {R"({"id":12345678901234567890})", "12345678901234567890"},
        {R"({"id":1e400})", "1e400"},
        {R"({"id":"a\u00e9\"b"})", R"("a\u00e9\"b")"},
        {R"({"id" : { "x" : [ 1 , 2 ] } })", R"({"x":[1,2]})"},
        {R"({"id":null})", "null"},
        {R"({"id":"spaces stay inside strings"})", R"("spaces stay inside strings")"},
        {R"({"id":true})", "true"},
    };
    for (const auto& c : cases) {
        auto info = inspectMessage(c.message);
        ASSERT_TRUE(info) << c.message;
        ASSERT_TRUE(info->id) << c.message;
        EXPECT_EQ(*info->id, c.id);
    }
}

// Covers unclosed or trailing-comma objects, a leading zero, a top-level array or string, text
// after the object, invalid UTF-8, single quotes, `1.` and a missing id. Each may give either no
// info or info without an id.
TEST(MessageId, NoIdWhenNotJsonNotAnObjectOrNoMember) {
    for (const std::string message : {
             R"({"id":1)",  R"({"id":1,})",       R"({"id":01})", R"([{"id":1}])", R"("id")",
             R"({"id":1} x)", "{\"id\":\"\xFF\"}", R"({'id':1})", R"({"id":1.})", R"({"method":"ping"})",
             "", "   ",
         }) {
        auto info = inspectMessage(message);
        EXPECT_TRUE(!info || !info->id) << message;
    }
}

// Every string is read strictly, wherever it stands: as the id, as a decoded
// member, as a key, deep inside another value.
TEST(MessageId, NothingWhenAStringIsNotJson) {
    using namespace std::string_literals;
    const std::string messages[] = {
        R"({"id":"\x41"})",
        R"({"id":"\u41"})",
        R"({"id":"\u004"})",
        R"({"id":"\u00G1"})",
        R"({"id":"\U0041"})",
        R"({"id":"\'"})",
        R"({"id":"\0"})",
        R"({"id":"\a"})",
        R"({"id":"\ud800\u12"})",
        R"({"id":"\)",
        "{\"id\":\"a\x01z\"}",
        "{\"id\":\"a\tz\"}",
        "{\"id\":\"a\nz\"}",
        "{\"id\":\"a\0z\"}"s,
        R"({"id":1,"method":"\x41"})",
        R"({"id":1,"method":"\u004"})",
        R"({"id":1,"params":{"\'":1}})",
        R"({"id":1,"params":[["\x41"]]})",
        "{\"id\":1,\"params\":[\"a\x1fz\"]}",
    };
    for (const auto& message : messages) {
        EXPECT_FALSE(inspectMessage(message)) << message;
        EXPECT_FALSE(objectMember(message, "id")) << message;
    }
}

TEST(MessageKind, MethodStringIsDecoded) {
    struct Case {
        std::string method;  // as JSON text, quotes left out
        std::string decoded;
    } cases[] = {
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u00e9\u00C9\u20ac)", "\xC3\xA9\xC3\x89\xE2\x82\xAC"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {"\x7F\xC3\xA9", "\x7F\xC3\xA9"},
        // A surrogate that is not part of a pair stands for U+FFFD; what follows it is read as usual.
        {R"(a\ud800b)", "a\xEF\xBF\xBD" "b"},
        {R"(\udc00)", "\xEF\xBF\xBD"},
        {R"(\ud800\u0041)", "\xEF\xBF\xBD" "A"},
        {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"(\ud83d)", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string message = R"({"id":1,"method":")" + c.method + R"("})";
        auto info = inspectMessage(message);
        ASSERT_TRUE(info) << message;
        EXPECT_EQ(info->method, c.decoded) << message;
    }
}

TEST(MessageKind, MethodAndResponseAreRead) {
    auto init = inspectMessage(R"({"jsonrpc":"2.0","id":1,"method":"initi\u0061lize","params":{"a":[{"b":"}"}]}})");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->method, "initialize");
    EXPECT_FALSE(init->isResponse());

    auto response = inspectMessage(R"({"jsonrpc":"2.0","id":"app-1","result":{}})");
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->isResponse());
    EXPECT_FALSE(response->method);

    auto error = inspectMessage(R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"no"}})");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isResponse());

    // A method that is not a string leaves `method` empty but still sets hasMethod.
    auto oddMethod = inspectMessage(R"({"method":5,"id":1})");
    ASSERT_TRUE(oddMethod);
    EXPECT_FALSE(oddMethod->method);
    EXPECT_TRUE(oddMethod->hasMethod);

    // A top-level array counts as no object and gives no id, even though its element has one.
    auto batch = inspectMessage(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
    ASSERT_TRUE(batch);
    EXPECT_FALSE(batch->isObject);
    EXPECT_FALSE(batch->id);
}

TEST(MessageKind, DeepNestingIsReadWithoutRecursion) {
    // The id comes before 200000 opening brackets and their closers. The whole message must still
    // be accepted with id 7.
    const std::string deep = R"({"id":7,"params":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    auto info = inspectMessage(deep);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, "7");
}

// Long strings are skipped a word at a time: a character that ends the run
// (a quote, a backslash) or breaks it (a control character) is found at
// every place within and across the words, and bytes that merely look near
// them are not mistaken for them.
TEST(MessageKind, EveryPlaceInALongStringIsRead) {
    struct Case {
        const char* name;
        std::string inserted;
        bool valid;
    } cases[] = {
        {"an escaped quote", "\\\"", true},
        {"an escaped backslash", "\\\\", true},
        {"an escape sequence", "\\u00e9", true},
        {"a raw quote, ending the string early", "\"", false},
        {"a lone backslash", "\\x", false},
        {"a control character", "\x01", false},
        {"the last control character", "\x1f", false},
        {"a tab", "\t", false},
        {"a space", " ", true},
        {"DEL", "\x7f", true},
        {"a character just past the quote", "#", true},
        {"a character just past the backslash", "]", true},
        {"two-byte UTF-8", "\xc3\xa9", true},
        {"a broken UTF-8 sequence", "\xc3(", false},
    };
    for (const auto& c : cases) {
        // The inserted bytes move through 25 successive offsets, each followed by 19 filler bytes.
        // They thus land at every place relative to the word boundaries the reader skips by, and
        // also near the string's end.
        for (std::size_t at = 0; at <= 24; ++at) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
            const std::string text = std::string(at, 'a') + c.inserted + std::string(19, 'b');
            const std::string message = R"({"id":1,"result":{"text":")" + text + R"("}})";
            const auto info = inspectMessage(message);
            // A valid case must also read as a response. This shows that the scan picked up the
            // right place after the long string.
            EXPECT_EQ(info.has_value(), c.valid);
            if (info) {
                EXPECT_TRUE(info->isResponse());
            }
        }
    }
}

TEST(JsonString, EscapesWhatJsonRequires) {
    EXPECT_EQ(jsonString("a\"b\\c\nd\te\x01 é ▸"), "\"a\\\"b\\\\c\\nd\\te\\u0001 é ▸\"");
}

}  // namespace
}  // namespace velmorant
