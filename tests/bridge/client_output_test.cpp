// What the client reads: emit's trimming, the one-line rule, the "data:" rule
// and the JSON-RPC error object.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "bridge/client_message.hpp"
#include "bridge/client_output.hpp"

namespace velmorant {
namespace {

// ClientOutput writes to the write end of a pipe that the test reads back, so each case sees
// exactly the bytes a client would receive.
class Output : public ::testing::Test {
protected:
    Output() {
        EXPECT_EQ(::pipe(pipe_), 0);
        // With both ends non-blocking, read fails once the pipe is empty instead of waiting, which
        // ends written()'s loop.
        for (const int fd : pipe_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // out_ is reassigned here to write into the pipe's write end, replacing the one the member
        // initializer built on -1.
        out_ = ClientOutput(LineWriter(pipe_[1]));
    }
    ~Output() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // Drains everything buffered so far, so each check sees only the output written since the
    // previous call.
    std::string written() {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        return out;
    }

    int pipe_[2]{};
    ClientOutput out_{LineWriter(-1)};
};

// emit trims whitespace at both ends and turns each CR and LF inside into one space, so "[1,\r\n
// 2]" becomes "[1,   2]". It adds a single "\n" and writes nothing for blank text; in the fourth
// case, non-ASCII bytes at both ends are trimmed while those inside the string pass unchanged.
TEST_F(Output, EmitTrimsDropsBlankAndKeepsOneMessageOnOneLine) {
    struct Case {
        std::string text, line;
    } cases[] = {
        {"  {\"a\":1}\r\n", "{\"a\":1}\n"},
        {" \t\n\xE2\x80\xA8 ", ""},
        {"{\n  \"a\": [1,\r\n 2]\n}", "{   \"a\": [1,   2] }\n"},
        {"\xC2\xA0{\"s\":\"\xE2\x96\xB8\"}\xC2\x85", "{\"s\":\"\xE2\x96\xB8\"}\n"},
    };
    for (const auto& c : cases) {
        out_.emit(c.text);
        EXPECT_EQ(written(), c.line) << c.text;
    }
}

// emitLine trims the same way but only gathers the line; it goes out at flush, and a blank line is
// dropped.
TEST_F(Output, AnEventStreamLineIsTrimmedAndDroppedWhenBlank) {
    for (const auto& [line, expected] : std::vector<std::pair<std::string, std::string>>{
             {" {\"a\":1}\t", "{\"a\":1}\n"}, {"   ", ""}, {"", ""}, {"\xE2\x80\x83x\xE2\x80\x83", "x\n"}}) {
        out_.emitLine(line);
        out_.flush();
        EXPECT_EQ(written(), expected) << line;
    }
}

TEST_F(Output, GatheredLinesGoOutInOrderAndBeforeAnythingElse) {
    const std::vector<std::string> lines{"a", " ", "b", "c"};
    for (const auto& line : lines) out_.emitLine(line);
    // Gathered lines are written before a line of another kind.
    out_.sendError("1", "late");
    out_.emitLine("d");
    out_.flush();
    out_.flush();  // nothing twice
    // sendError first writes the gathered a, b and c, with the blank line dropped, then the error
    // with code -32000 and the id as raw JSON; d waits for the next flush.
    EXPECT_EQ(written(), "a\nb\nc\n" R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"late"}})" "\nd\n");

    // More lines than one write takes, whole and in order.
    std::vector<std::string> many;
    std::string expected;
    // The lines total 15390 bytes, more than written()'s 4096-byte buffer, so its loop must read
    // several times.
    for (int i = 0; i < 1500; ++i) {
        many.push_back("{\"n\":" + std::to_string(i) + "}");
        expected += many.back() + "\n";
    }
    for (const auto& line : many) out_.emitLine(line);
    out_.flush();
    EXPECT_EQ(written(), expected);
}

TEST_F(Output, ErrorObjectCarriesTheIdAsSentAndOnlyWhenThereIsOne) {
    // The id goes into the error verbatim, so fractions, a negative zero, huge numbers, strings,
    // objects and null all keep their exact spelling.
    for (const std::string id : {"1", "1.0", "-0", "12345678901234567890", "1e400", R"("a\u00e9\"b")",
                                 R"({"x":[1,2]})", "null"}) {
        out_.sendError(id, "Velmorant MCP error (HTTP 500): boom \"quoted\"\n");
        const std::string line = written();
        ASSERT_FALSE(line.empty());
        // The message's quote and newline are JSON-escaped, so the only newline is the one ending
        // the line.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":)" + id +
                            R"(,"error":{"code":-32000,"message":"Velmorant MCP error (HTTP 500): boom \"quoted\"\n"}})"
                            "\n");
        auto parsed = boost::json::parse(line);
        EXPECT_EQ(parsed.at("error").at("code").as_int64(), -32000);
    }
    // Without an id, no error line is written at all.
    out_.sendError(std::nullopt, "nobody hears this");
    EXPECT_EQ(written(), "");
}

// requestID returns the id's JSON text, "null" for an explicit null, and nothing for a missing id,
// text that is not JSON, or a batch array.
TEST(ClientMessages, RequestIdFollowsTheMessage) {
    EXPECT_EQ(requestID(R"({"jsonrpc":"2.0","id":null,"method":"x"})"), "null");
    EXPECT_EQ(requestID(R"({"jsonrpc":"2.0","method":"x"})"), std::nullopt);
    EXPECT_EQ(requestID("not json"), std::nullopt);
    EXPECT_EQ(requestID(R"([{"id":1}])"), std::nullopt);
}

// What goes out beside the request in hand, what a failure is answered with,
// and which request a cancellation names.
TEST(ClientMessages, AsideRuleAnswerableIdAndCancelledRequest) {
    // A response (an id with result or error but no method) and a cancellation without an id go
    // aside. Any other message with an id answers with that id, even when its method is not a
    // string. cancels holds the requestId as JSON text, and isInitialize holds only for a parsed
    // "initialize" method.
    struct Case {
        std::string message;
        bool aside;
        std::optional<std::string> answerWith;
        std::optional<std::string> cancels;
        bool initialize;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})", false, "7", std::nullopt, false},
        {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})", false, R"("a")", std::nullopt, true},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, std::nullopt, std::nullopt, false},
        // The client's answer to a request of the app.
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", true, std::nullopt, std::nullopt, false},
        {R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"no"}})", true, std::nullopt, std::nullopt, false},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})", true, std::nullopt, "7",
         false},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId": "x" }})", true, std::nullopt,
         R"("x")", false},
        // A cancellation with an id is a request of its own, and goes in line.
        {R"({"jsonrpc":"2.0","id":1,"method":"notifications/cancelled","params":{"requestId":7}})", false, "1", "7",
         false},
        // A result beside a method is no response.
        {R"({"jsonrpc":"2.0","id":3,"method":"x","result":{}})", false, "3", std::nullopt, false},
        {R"({"jsonrpc":"2.0","id":3,"method":"initialize")", false, std::nullopt, std::nullopt, false},  // not JSON
        {R"([{"jsonrpc":"2.0","id":3,"result":{}}])", false, std::nullopt, std::nullopt, false},
        {R"({"jsonrpc":"2.0","id":3,"method":1})", false, "3", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto message = ClientMessage::from(c.message);
        EXPECT_EQ(goesAside(message), c.aside) << c.message;
        EXPECT_EQ(answerableId(message), c.answerWith) << c.message;
        EXPECT_EQ(cancelledRequest(message), c.cancels) << c.message;
        EXPECT_EQ(isInitialize(message), c.initialize) << c.message;
    }
}

// Only a line that starts with exactly "data:", in that case, carries a payload; the space after
// the colon is kept, and "data:" alone gives an empty payload.
TEST(DataRule, OnlyLinesStartingWithDataColonCarryAPayload) {
    struct Case {
        std::string line;
        std::optional<std::string> payload;
    } cases[] = {
        {"data: {\"a\":1}", " {\"a\":1}"},
        {"data:{\"a\":1}", "{\"a\":1}"},
        {"data:", ""},
        {"Data: {}", std::nullopt},
        {" data: {}", std::nullopt},
        {"event: message", std::nullopt},
        {": keep-alive", std::nullopt},
        {"", std::nullopt},
        {"dat", std::nullopt},
    };
    for (const auto& c : cases) {
        auto payload = dataPayload(c.line);
        EXPECT_EQ(payload.has_value(), c.payload.has_value()) << c.line;
        // The has_value comparison above already covers cases where either side is nothing.
        if (payload && c.payload) {
            EXPECT_EQ(*payload, *c.payload);
        }
    }
}

}  // namespace
}  // namespace velmorant
