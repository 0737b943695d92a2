// Every request gets exactly one answer, whatever the app does after it has
// begun answering: a break after the response is only logged, and a request
// the app has begun to answer is never sent again.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class OneAnswer : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        if (HasFatalFailure()) return;
        startApp();
        connect();
        ASSERT_TRUE(initialize().is_object()) << connector_->stderrText();
    }

    std::size_t deliveries(const std::string& body) {
        const auto sent = postBodies();
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), body));
    }
};

TEST_F(OneAnswer, ABreakAfterTheResponseIsOnlyLogged) {
    const std::string response = R"({"jsonrpc":"2.0","id":5,"result":{}})";
    const struct {
        const char* what;
        json::object answer;
    } cases[] = {
        {"a stream closed before its last chunk", {{"headers", eventStream}, {"chunks", json::array{"data: " + response + "\n\n"}}, {"end", "abort"}}},
        {"closed before the stated length",
         {{"headers", eventStream},
          {"length", "content-length"},
          {"contentLength", 100000},
          {"chunks", json::array{"data: " + response + "\n\n"}},
          {"end", "abort"}}},
    };
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_->clear();
        script(c.answer);
        const auto call = request(5, "tools/list");
        // The response, and nothing else: no announcements, no error object.
        EXPECT_EQ(linesFor(call), std::vector<std::string>{response});
        EXPECT_EQ(deliveries(call), 1u);
        EXPECT_EQ(deliveries(initializeRequest), 0u) << "a recovery ran";
        // The next request finds the session as it is.
        EXPECT_EQ(linesFor(request(++id, "ping")).size(), 1u);
    }
    const auto log = finish();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("forward failed: "); }),
              2);
}

TEST_F(OneAnswer, ARequestTheAppBeganToAnswerIsNeverSentAgain) {
    // A status line below 400 says the app has the request; before it, or
    // with a refusal, it may go again once the session is back.
    const struct {
        const char* what;
        std::string raw;
        bool resent;
    } cases[] = {
        {"a status line cut short", "HTTP/1.1 200 O", true},
        {"a status line, then the head cut short", "HTTP/1.1 200 OK\r\nContent-Type: applic", false},
        {"an interim answer, then nothing", "HTTP/1.1 102 Processing\r\n\r\n", false},
        {"a refusal's status line, then nothing", "HTTP/1.1 503 Service Unavailable\r\n", true},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_->clear();
        script({{"raw", c.raw}, {"end", "abort"}});
        const auto call = request(++id, "tools/list");
        const auto lines = linesFor(call);
        EXPECT_EQ(deliveries(call), c.resent ? 2u : 1u);
        ASSERT_FALSE(lines.empty());
        const auto answer = parseLine(lines.back());
        EXPECT_EQ(answer.at("id"), id);
        EXPECT_EQ(answer.as_object().contains("error"), !c.resent) << lines.back();
    }
    finish();
}

}  // namespace
}  // namespace velmorant::test
