// What the Bridge writes to the client: emit's trimming, the one-line rule,
// the "data:" rule and the JSON-RPC error object.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "bridge/bridge.hpp"

namespace velmorant {
namespace {

// Checks what the Bridge writes for the client by reading its output back through a nonblocking
// pipe whose write end the Bridge's LineWriter holds. The fixture builds one Bridge on an
// io_context that is never run, so each test calls emit, sendError or requestID directly and
// drains the pipe after every call. A separate test checks dataPayload on its own.
class BridgeOutput : public ::testing::Test {
protected:
    BridgeOutput() {
        // O_NONBLOCK lets written() return once the pipe is empty instead of blocking for more
        // output.
        EXPECT_EQ(::pipe2(pipe_, O_NONBLOCK), 0);
        bridge_ = std::make_unique<Bridge>(io_.get_executor(), http_, host_,
                                           boost::urls::url(*boost::urls::parse_absolute_uri("http://127.0.0.1:1/mcp")),
                                           "", LineWriter(pipe_[1]));
    }
    ~BridgeOutput() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    std::string written() {
        std::string out;
        char buffer[4096];
        // An empty nonblocking pipe makes read return -1, which ends the loop, so each call
        // returns only what was written since the previous call.
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        return out;
    }

    boost::asio::io_context io_;
    HttpClient http_{io_.get_executor()};
    Environment environment_;
    Settings settings_;
    PortList ports_ = buildCandidatePorts();
    HostApp host_{http_, environment_, settings_, ports_};
    int pipe_[2]{};
    std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeOutput, EmitTrimsDropsBlankAndKeepsOneMessageOnOneLine) {
    struct Case {
        std::string text, line;
    } cases[] = {
        {"  {\"a\":1}\r\n", "{\"a\":1}\n"},
        {" \t\n\xE2\x80\xA8 ", ""},
        {"{\n  \"a\": [1,\r\n 2]\n}", "{   \"a\": [1,   2] }\n"},
        {"\xC2\xA0{\"s\":\"\xE2\x96\xB8\"}\xC2\x85", "{\"s\":\"\xE2\x96\xB8\"}\n"},
    };
    // Surrounding whitespace, including the multibyte sequences in the cases, is trimmed, and
    // all-blank text writes nothing. Each inner newline or carriage return becomes one space, so
    // "\r\n " turns into three spaces.
    for (const auto& c : cases) {
        bridge_->emit(c.text);
        EXPECT_EQ(written(), c.line) << c.text;
    }
}

TEST_F(BridgeOutput, ErrorObjectCarriesTheIdAsSentAndOnlyWhenThereIsOne) {
    // The expected line splices each id's text in unchanged, so "1.0" stays "1.0" and "1e400" is
    // not rounded.
    for (const std::string id : {"1", "1.0", "-0", "12345678901234567890", "1e400", R"("a\u00e9\"b")",
                                 R"({"x":[1,2]})", "null"}) {
        bridge_->sendError(id, "Velmorant MCP error (HTTP 500): boom \"quoted\"\n");
        const std::string line = written();
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The message's own trailing newline is escaped inside the JSON string, so the terminating
        // newline is the only raw one.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":)" + id +
                            R"(,"error":{"code":-32000,"message":"Velmorant MCP error (HTTP 500): boom \"quoted\"\n"}})"
                            "\n");
        auto parsed = boost::json::parse(line);
        EXPECT_EQ(parsed.at("error").at("code").as_int64(), -32000);
    }
    // With no id, nothing at all is written.
    bridge_->sendError(std::nullopt, "nobody hears this");
    EXPECT_EQ(written(), "");
}

TEST_F(BridgeOutput, RequestIdFollowsTheMessage) {
    // An explicit null id yields the text "null", unlike a missing id, non-JSON or a batch array,
    // which give nullopt.
    EXPECT_EQ(Bridge::requestID(R"({"jsonrpc":"2.0","id":null,"method":"x"})"), "null");
    EXPECT_EQ(Bridge::requestID(R"({"jsonrpc":"2.0","method":"x"})"), std::nullopt);
    EXPECT_EQ(Bridge::requestID("not json"), std::nullopt);
    EXPECT_EQ(Bridge::requestID(R"([{"id":1}])"), std::nullopt);
}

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
    // Only a lowercase "data:" at the very start counts. The payload is everything after the colon
    // with its leading space kept, and "data:" alone gives an empty payload.
    for (const auto& c : cases) {
        auto payload = dataPayload(c.line);
        EXPECT_EQ(payload.has_value(), c.payload.has_value()) << c.line;
        if (payload && c.payload) {
            EXPECT_EQ(*payload, *c.payload);
        }
    }
}

}  // namespace
}  // namespace velmorant
