// The event-stream fields the connector keeps to take a stream up again, and
// the protocol version an answer to "initialize" settles on.
#include <gtest/gtest.h>

#include "bridge/client_message.hpp"
#include "bridge/event_stream.hpp"

namespace velmorant {
namespace {

using std::chrono::milliseconds;

// For an id field, one space after the colon is removed and the rest is kept; an empty value or a
// bare "id" clears the id, and a value containing NUL is ignored. A retry field must be ASCII
// digits only, is held at 60000 however long it is, and an invalid retry leaves the previous
// value. Field names must start the line and match case exactly.
TEST(EventStreamCursor, KeepsTheLastIdAndRetry) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> id;
        std::optional<milliseconds> retry;
    } cases[] = {
        {{"id: 7", "data: {}", ""}, "7", std::nullopt},
        {{"id:7"}, "7", std::nullopt},
        {{"id:  7 "}, " 7 ", std::nullopt},  // one space goes, the rest is the id
        {{"id: 1", "id: 2"}, "2", std::nullopt},
        {{"id: 1", "id:"}, std::nullopt, std::nullopt},  // an empty id clears it
        {{"id: 1", "id"}, std::nullopt, std::nullopt},
        {{"id: 1", std::string("id: a\0b", 7)}, "1", std::nullopt},  // NUL: ignored
        {{"retry: 2500"}, std::nullopt, milliseconds(2500)},
        {{"retry:0"}, std::nullopt, milliseconds(0)},
        {{"retry: 300", "retry: x", "retry: -1", "retry: 1.5", "retry:", "retry:  5"}, std::nullopt, milliseconds(300)},
        // Digits only, held at the ceiling however many there are.
        {{"retry: 60000"}, std::nullopt, milliseconds(60000)},
        {{"retry: 60001"}, std::nullopt, milliseconds(60000)},
        {{"retry: 9223372036855"}, std::nullopt, milliseconds(60000)},
        {{"retry: 9223372036854775808"}, std::nullopt, milliseconds(60000)},
        {{"retry: 99999999999999999999999"}, std::nullopt, milliseconds(60000)},
        {{"retry: 0000000000000000000000001500"}, std::nullopt, milliseconds(1500)},
        {{"retry: 700", "retry: +5", "retry: 5 ", "retry: 1e3", "retry: \xef\xbc\x95", "retry: 0x10"}, std::nullopt,
         milliseconds(700)},
        {{"data: id: 5", "ID: 5", " id: 5", "idx: 5", ": id: 5", "event: id"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh cursor per case, so no id or retry carries over from the case before.
        EventStreamCursor cursor;
        for (const auto& line : c.lines) cursor.see(line);
        EXPECT_EQ(cursor.lastEventId, c.id) << ::testing::PrintToString(c.lines);
        EXPECT_EQ(cursor.retry, c.retry) << ::testing::PrintToString(c.lines);
    }
}

// Only a string protocolVersion directly inside result counts: one nested in serverInfo or in an
// error object is ignored, and a number, an empty string, the other malformed strings listed and
// text that is not JSON all give nothing.
TEST(NegotiatedVersion, IsTheResultsProtocolVersionWhenItIsAPlainString) {
    struct Case {
        std::string answer;
        std::optional<std::string> version;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})", "2025-06-18"},
        {R"( {"result": {"serverInfo":{"protocolVersion":"x"}, "protocolVersion" : "2024-11-05"}, "id":0} )",
         "2024-11-05"},
        {R"({"jsonrpc":"2.0","id":0,"error":{"code":1,"message":"no","protocolVersion":"2025-06-18"}})",
         std::nullopt},
        {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":20250618}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":""}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025 06 18"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025\n06"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025\u002d06"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18"})", std::nullopt},  // not JSON
    };
    // The answer text is printed with a failure to name the case.
    for (const auto& c : cases) EXPECT_EQ(negotiatedVersion(c.answer), c.version) << c.answer;
}

}  // namespace
}  // namespace velmorant
