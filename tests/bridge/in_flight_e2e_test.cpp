// The client's lines while requests are in flight: every message goes out as
// soon as it is read, on a POST of its own, and no answer holds another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <chrono>
#include <iostream>
#include <thread>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;

const std::string connected = connectedTo(48620);
const std::string askCall = R"({"name":"ask","arguments":{}})";

std::string slowCall(int ms) { return R"({"name":"slow","arguments":{"ms":)" + std::to_string(ms) + "}}"; }

std::string cancellation(int requestId) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::to_string(requestId) + R"(,"reason":"no longer needed"}})";
}

json::value textOf(const json::value& answer) {
    if (!answer.is_object() || !answer.as_object().contains("result")) return nullptr;
    return answer.at("result").at("content").at(0).at("text");
}

class InFlight : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        if (HasFatalFailure()) return;
        startApp({"--mode", "sse"});
        connect();
        ASSERT_TRUE(initialize().is_object()) << connector_->stderrText();
        app_->clear();
    }

    // Writes an "ask" call and returns the app's question that its answer
    // stream carries.
    json::value ask(int id) {
        connector_->writeLine(request(id, "tools/call", askCall));
        auto question = next();
        EXPECT_TRUE(question.is_object()) << "no question from the app; stderr: " << connector_->stderrText();
        if (question.is_object()) {
            EXPECT_EQ(question.at("method"), "elicitation/create");
        }
        return question;
    }

    static std::string answerTo(const json::value& question, const std::string& member) {
        return R"({"jsonrpc":"2.0","id":)" + json::serialize(question.at("id")) + "," + member + "}";
    }

    // Waits until the app has received a POST with this body.
    void awaitPost(const std::string& body) {
        ASSERT_TRUE(eventually([&] {
            auto bodies = postBodies();
            return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
        })) << "the app never got " << body << "; stderr: " << connector_->stderrText();
    }
};

TEST_F(InFlight, TheAppsQuestionOnAPostIsRelayedAndTheClientsAnswerGoesBack) {
    const struct {
        std::string answer;  // the member the client's response carries
        std::string text;    // what the call then returns
    } cases[] = {
        {R"("result":{"action":"accept","content":{"name":"Ada"}})",
         R"(answered: {"action":"accept","content":{"name":"Ada"}})"},
        {R"("error":{"code":-1,"message":"declined"})", R"(answered with an error: {"code":-1,"message":"declined"})"},
    };
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        app_->clear();
        auto question = ask(id);
        ASSERT_TRUE(question.is_object());
        const auto response = answerTo(question, c.answer);
        connector_->writeLine(response);
        auto answer = next();
        ASSERT_TRUE(answer.is_object()) << connector_->stderrText();
        EXPECT_EQ(answer.at("id"), id);
        EXPECT_EQ(textOf(answer), c.text.c_str());

        // The response went out unchanged, in the session, beside the call.
        auto sent = posts();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(base64Decoded(sent[1]), response);
        EXPECT_EQ(headerOf(sent[1], "Mcp-Session-Id"), headerOf(sent[0], "Mcp-Session-Id"));
        EXPECT_NE(sent[1].at("conn"), sent[0].at("conn"));
        ++id;
    }
    EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
}

TEST_F(InFlight, RequestsBehindACallThatWaitsForTheClientGoOutAtOnce) {
    auto question = ask(1);
    ASSERT_TRUE(question.is_object());
    // The ping goes out beside the call that waits for the client's answer,
    // and the answer, written after it, ends the call.
    const auto ping = request(2, "ping");
    const auto response = answerTo(question, R"("result":{"action":"decline"})");
    connector_->writeLine(ping);
    EXPECT_EQ(next(20s).at("id"), 2);
    connector_->writeLine(response);
    auto answer = next(20s);
    ASSERT_TRUE(answer.is_object()) << "the call never ended; stderr: " << connector_->stderrText();
    EXPECT_EQ(answer.at("id"), 1);
    EXPECT_EQ(postBodies(), (std::vector<std::string>{request(1, "tools/call", askCall), ping, response}));
}

TEST_F(InFlight, CallsWrittenTogetherRunSideBySide) {
    // Each call reaches the app while the others run: every one has arrived
    // before the first answer is over, so together they take about the time
    // of one, and a quick request behind them is answered first.
    const int calls = 6;
    for (int id = 1; id <= calls; ++id) connector_->writeLine(request(id, "tools/call", slowCall(1500)));
    connector_->writeLine(request(99, "ping"));
    EXPECT_EQ(next(20s).at("id"), 99) << connector_->stderrText();
    std::set<std::int64_t> answered;
    for (int i = 0; i < calls; ++i) {
        auto answer = next(20s);
        ASSERT_TRUE(answer.is_object()) << connector_->stderrText();
        EXPECT_EQ(textOf(answer), "slept 1500 ms");
        answered.insert(answer.at("id").as_int64());
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls));
    auto sent = posts();
    ASSERT_EQ(sent.size(), calls + 1u);
    sent.erase(std::remove_if(sent.begin(), sent.end(),
                              [](const json::value& recorded) { return base64Decoded(recorded).find("slow") == std::string::npos; }),
               sent.end());
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(calls));
    std::int64_t lastArrival = 0;
    std::int64_t firstEnd = INT64_MAX;
    for (const auto& recorded : sent) {
        lastArrival = std::max(lastArrival, recorded.at("atMs").as_int64());
        firstEnd = std::min(firstEnd, recorded.at("endMs").as_int64());
    }
    EXPECT_LT(lastArrival, firstEnd) << "a request waited for another's answer";
}

TEST_F(InFlight, ACancellationReachesTheAppWhileTheCallRuns) {
    int id = 7;
    for (const char* mode : {"sse", "json"}) {
        SCOPED_TRACE(mode);
        control({{"cmd", "mode"}, {"mode", mode}});
        app_->clear();
        // Long enough that only the cancellation can end it within the test.
        const auto call = request(id, "tools/call", slowCall(600000));
        connector_->writeLine(call);
        awaitPost(call);
        connector_->writeLine(cancellation(id));
        ASSERT_TRUE(eventually([&] { return !app_->cmd(R"({"cmd":"cancelled"})").at("cancelled").as_array().empty(); }))
            << "the cancellation never reached the app";
        EXPECT_EQ(app_->cmd(R"({"cmd":"cancelled"})").at("cancelled"),
                  json::parse(R"([{"requestId":)" + std::to_string(id) + R"(,"inFlight":true}])"));

        // The stopped call answers nothing, and the next request goes through.
        connector_->writeLine(request(id + 1, "ping"));
        auto answer = next(20s);
        ASSERT_TRUE(answer.is_object()) << "the slow call did not stop; stderr: " << connector_->stderrText();
        EXPECT_EQ(answer.at("id"), id + 1);
        auto sent = posts();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(base64Decoded(sent[1]), cancellation(id));
        EXPECT_NE(sent[1].at("conn"), sent[0].at("conn"));
        id += 10;
    }
    EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
}

TEST_F(InFlight, ARefusedAnswerToTheAppIsOnlyLogged) {
    auto question = ask(1);
    ASSERT_TRUE(question.is_object());
    const auto response = answerTo(question, R"("result":{"action":"accept","content":{"name":"Ada"}})");
    control({{"cmd", "refuse"}, {"code", 500}, {"body", "boom"}, {"count", 1}});
    connector_->writeLine(response);
    EXPECT_TRUE(connector_->waitForStderr("server answered 500: boom", 30s)) << connector_->stderrText();

    // Sent again, the answer gets through; nothing came out in between.
    connector_->writeLine(response);
    auto answer = next();
    ASSERT_TRUE(answer.is_object()) << connector_->stderrText();
    EXPECT_EQ(answer.at("id"), 1);
    EXPECT_EQ(textOf(answer), R"(answered: {"action":"accept","content":{"name":"Ada"}})");
    EXPECT_EQ(finish(), (std::vector<std::string>{connected, "server answered 500: boom", "Bridge closed"}));
}

TEST_F(InFlight, EndOfInputLetsTheRequestsReadSoFarFinish) {
    const auto call = request(3, "tools/call", slowCall(500));
    connector_->writeLine(call);
    connector_->writeLine(request(4, "ping"));
    awaitPost(call);
    connector_->closeStdin();

    EXPECT_EQ(next().at("id"), 4);
    auto answer = next();
    EXPECT_EQ(answer.is_object() ? answer.at("id") : nullptr, 3);
    EXPECT_EQ(textOf(answer), "slept 500 ms");
    EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
}

TEST_F(InFlight, ACancellationEndsOneRequestAmongSeveral) {
    const auto held = request(2, "tools/call", slowCall(600000));
    connector_->writeLine(request(1, "tools/call", slowCall(1500)));
    connector_->writeLine(held);
    connector_->writeLine(request(3, "tools/call", slowCall(1500)));
    awaitPost(held);
    connector_->writeLine(cancellation(2));
    ASSERT_TRUE(eventually([&] { return !app_->cmd(R"({"cmd":"cancelled"})").at("cancelled").as_array().empty(); }))
        << "the cancellation never reached the app";

    // The other two are answered; the cancelled one gets nothing, and its
    // wait is over: the end of input then needs no grace.
    std::set<std::int64_t> answered;
    for (int i = 0; i < 2; ++i) answered.insert(next(20s).at("id").as_int64());
    EXPECT_EQ(answered, (std::set<std::int64_t>{1, 3}));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms) << "the cancelled request was still awaited";
    EXPECT_TRUE(connector_->stdoutSoFar().find(R"("id":2,)") == std::string::npos) << connector_->stdoutSoFar();
}

TEST_F(InFlight, AStreamThatOutlivesItsAnswerHoldsNothing) {
    // The app answers, then keeps the stream open and sends more on it, or
    // sends on a stream that never brings the answer at all.
    const std::string response = R"({"jsonrpc":"2.0","id":5,"result":{}})";
    const std::string later = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"later"}})";
    script({{"headers", eventStream}, {"chunks", json::array{"data: " + response + "\n\n"}}, {"end", "hang"}});
    connector_->writeLine(request(5, "tools/list"));
    EXPECT_EQ(nextLine(), response);
    script({{"headers", eventStream},
            {"chunks", json::array{"data: " + later + "\n\n"}},
            {"delayMs", 0},
            {"end", "hang"}});
    connector_->writeLine(request(6, "tools/list"));
    EXPECT_EQ(nextLine(), later);

    // Neither holds the next request.
    connector_->writeLine(request(7, "ping"));
    EXPECT_EQ(next().at("id"), 7);

    // At the end of input the answered stream closes at once, the other one
    // after the grace; both before the client would give up on us.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
    const auto took = std::chrono::steady_clock::now() - began;
    std::cout << "exit " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the end of input, with a stream that never ends\n";
    EXPECT_LT(took, 5s);
}

TEST_F(InFlight, RecoveryWithSeveralRequestsInFlight) {
    // Three calls in flight when the app restarts: one recovery (one replay,
    // the announcements once), then each is sent again once and answered
    // once; a request written meanwhile goes out in the fresh session.
    // The app may still be coming back when the first failure looks for it:
    // a window the restart fits in on a busy machine.
    connector_.reset();
    connect({}, "20");
    ASSERT_TRUE(initialize().is_object()) << connector_->stderrText();
    app_->clear();
    control({{"cmd", "mode"}, {"mode", "json"}});
    std::vector<std::string> calls;
    for (int id = 1; id <= 3; ++id) {
        calls.push_back(request(id, "tools/call", slowCall(3000)));
        connector_->writeLine(calls.back());
    }
    for (const auto& call : calls) awaitPost(call);
    app_->clear();
    ASSERT_EQ(app_->restart(48620)["ok"], true);
    // Read once the first failure has started the recovery.
    ASSERT_TRUE(connector_->waitForStderr("forward failed: ", 30s)) << connector_->stderrText();
    connector_->writeLine(request(4, "ping"));

    std::vector<json::value> lines;
    std::set<std::int64_t> answered;
    while (answered.size() < 4) {
        auto line = next(60s);
        ASSERT_TRUE(line.is_object()) << connector_->stderrText();
        if (line.as_object().contains("id")) {
            EXPECT_TRUE(answered.insert(line.at("id").as_int64()).second) << "answered twice: " << line;
        }
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 7u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(json::serialize(lines[i]), announcements[i]);

    const auto sent = postBodies();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], initializeRequest) << "the replay comes before anything else";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), initializeRequest), 1);
    for (const auto& call : calls) EXPECT_EQ(std::count(sent.begin(), sent.end(), call), 1) << call;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), request(4, "ping")), 1);
    const auto log = finish();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("reconnected after: "); }), 3);
}

}  // namespace
}  // namespace velmorant::test
