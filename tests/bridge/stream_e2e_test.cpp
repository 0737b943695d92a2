// The app's own event stream end to end: the GET that opens it, what the
// client gets from it, how it ends, and shutdown while it is open.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <thread>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;

const std::string connected = connectedTo(48620);

std::string note(const std::string& data) {
    return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")" + data + "\"}}";
}

class Stream : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        if (HasFatalFailure()) return;
        startApp();
    }

    // Starts the connector and sends "initialize"; returns its answer. Lines
    // of the stream that come out ahead of it are kept for nextLine().
    json::value start(Env env = {}) {
        connect(std::move(env));
        return initialize();
    }

    std::vector<json::value> recorded(const char* method) { return recordsOf(*app_, method, "/mcp"); }

    // Waits until the app has seen the stream's GET.
    json::value awaitGet() {
        std::vector<json::value> gets;
        EXPECT_TRUE(eventually([&] { return !(gets = recorded("GET")).empty(); })) << "no GET /mcp arrived";
        return gets.empty() ? json::value(nullptr) : gets.front();
    }

    // Waits until the app holds the stream open, so that a push reaches it.
    void awaitOpenStream() {
        ASSERT_TRUE(eventually([&] { return app_->cmd(R"({"cmd":"stats"})").at("streams") == 1; }))
            << "the event stream never opened; stderr: " << connector_->stderrText();
    }
};

TEST_F(Stream, OpensOneGetWithTheSessionHeadersInOrder) {
    for (const std::string token : {"", "s3cret"}) {
        SCOPED_TRACE("token \"" + token + "\"");
        control({{"cmd", "token"}, {"token", token}});
        app_->clear();
        Env env;
        if (!token.empty()) env.emplace_back("VELMORANT_MCP_TOKEN", token);
        ASSERT_TRUE(start(env).is_object());
        const auto get = awaitGet();
        ASSERT_TRUE(get.is_object());
        linesFor(request(1, "ping"));
        const auto session = headerOf(recorded("POST").back(), "Mcp-Session-Id");
        ASSERT_TRUE(session);

        // Host and a length are the HTTP client's own; the rest are ours.
        std::vector<std::string> names;
        for (const auto& pair : get.at("headers").as_array()) {
            std::string name(pair.as_array()[0].as_string());
            if (name != "Host" && name != "Content-Length") names.push_back(name);
        }
        // The stream opens once the answer to "initialize" has settled the
        // protocol version, so it names that too.
        std::vector<std::string> expected{"Content-Type", "Accept", "Mcp-Session-Id", "MCP-Protocol-Version"};
        if (!token.empty()) expected.insert(expected.begin(), "Authorization");
        EXPECT_EQ(names, expected);
        EXPECT_EQ(headerOf(get, "Authorization"), token.empty() ? std::nullopt : std::optional("Bearer " + token));
        EXPECT_EQ(headerOf(get, "Content-Type"), "application/json");
        EXPECT_EQ(headerOf(get, "Accept"), "text/event-stream");
        EXPECT_EQ(headerOf(get, "Mcp-Session-Id"), session);
        EXPECT_EQ(base64Decoded(get), "");

        // The stream is opened once for the session, not per message.
        linesFor(request(2, "tools/list"));
        EXPECT_EQ(recorded("GET").size(), 1u);
        finish();
    }
}

TEST_F(Stream, RelaysWhatTheAppSendsWhileTheClientIsQuiet) {
    ASSERT_TRUE(start().is_object());
    awaitOpenStream();
    const struct {
        std::string pushed;
        std::optional<std::string> line;
    } cases[] = {
        {note("one"), note("one")},
        {note("two"), note("two")},
        {"  not JSON, passed on as is \t", "not JSON, passed on as is"},
        {"   ", std::nullopt},
        {R"({"jsonrpc":"2.0","id":"app-1","method":"roots/list"})", R"({"jsonrpc":"2.0","id":"app-1","method":"roots/list"})"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(app_->push(c.pushed), 1u);
    }
    for (const auto& c : cases) {
        if (c.line) {
            EXPECT_EQ(nextLine(), c.line);
        }
    }
    EXPECT_TRUE(linesBeforePing().empty());
    EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
}

TEST_F(Stream, PushesComeOutBetweenTheLinesOfAnAnswerInFlight) {
    ASSERT_TRUE(start().is_object());
    awaitOpenStream();
    control({{"cmd", "mode"}, {"mode", "sse"}});

    // The app's question holds the POST's answer open until the client
    // answers, so the push surely comes while that answer is relayed.
    connector_->writeLine(request(1, "tools/call", R"({"name":"ask","arguments":{}})"));
    auto question = parseLine(nextLine());
    ASSERT_TRUE(question.is_object()) << connector_->stderrText();
    EXPECT_EQ(question.at("method"), "elicitation/create");
    ASSERT_EQ(app_->push(note("during the call")), 1u);
    EXPECT_EQ(nextLine(), note("during the call"));
    connector_->writeLine(R"({"jsonrpc":"2.0","id":)" + json::serialize(question.at("id")) +
                          R"(,"result":{"action":"accept","content":{"name":"Ada"}}})");
    auto answer = parseLine(nextLine());
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("id"), 1);
    EXPECT_EQ(answer.at("result").at("content").at(0).at("text"), R"(answered: {"action":"accept","content":{"name":"Ada"}})");

    // Here the answer pauses in the middle of a long line: a long push then
    // must not land inside it.
    const std::string pad(200000, 'a'), otherPad(200000, 'b');
    // The answer's last line is the response, so nothing else follows it.
    const std::string second = R"({"jsonrpc":"2.0","id":2,"result":{"pad":")" + pad + "\"}}";
    control({{"cmd", "script"},
        {"headers", headerList({{"Content-Type", "text/event-stream"}})},
        {"chunks", json::array{"data: {\"n\":1}\n\ndata: " + second.substr(0, 100000), second.substr(100000) + "\n\n"}},
        {"delayMs", 1000}});
    connector_->writeLine(request(2, "tools/list"));
    EXPECT_EQ(nextLine(), R"({"n":1})");
    ASSERT_EQ(app_->push(note(otherPad)), 1u);
    std::vector<std::optional<std::string>> rest{nextLine(), nextLine()};
    const bool between = rest[0] == note(otherPad);
    std::cout << "the long push came out " << (between ? "between the answer's lines" : "after the answer") << "\n";
    if (!between) std::swap(rest[0], rest[1]);
    EXPECT_EQ(rest[0], note(otherPad));
    EXPECT_EQ(rest[1], second);
    EXPECT_TRUE(linesBeforePing().empty());
}

TEST_F(Stream, StreamLinesFollowTheDataRuleWhateverTheContentType) {
    control({{"cmd", "scriptGet"},
        {"headers", headerList({{"Content-Type", "application/json"}})},
        {"chunks", json::array{"{\"bare\":true}\n", "event: message\nid: 1\n: a comment\nretry: 10\n\n",
                               "data: {\"a\":1}\n\n", "data:{\"b\":2}\r\n", "Data: {\"no\":1}\n data: {\"no\":2}\n",
                               "data:\ndata:    \n", "data: {\"c\"", ":3}\rdata:  plain text \r\n",
                               "data: {\"d\":4}\ndata: {\"e\":5}\n\n", "data: {\"last\":true}\n\n"}}});
    ASSERT_TRUE(start().is_object());
    std::vector<std::string> lines;
    while (auto line = nextLine()) {
        lines.push_back(*line);
        if (*line == R"({"last":true})") break;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":3})", "plain text", R"({"d":4})",
                                               R"({"e":5})", R"({"last":true})"}));
    EXPECT_TRUE(linesBeforePing().empty());
    EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
}

// However the stream ends, it ends in silence: nothing for the client, no log
// line, no recovery, and no second GET while the session lasts.
TEST_F(Stream, AStreamThatEndsStaysClosedAndSilent) {
    const json::array sse = headerList({{"Content-Type", "text/event-stream"}});
    const struct {
        const char* what;
        std::optional<json::object> getAnswer;  // scripted answer to the GET
        bool offered = true;                    // false: the app answers 405
        bool closeLater = false;                // the app ends an open stream
    } cases[] = {
        {"405 when the app offers no stream", std::nullopt, false, false},
        {"204", json::object{{"status", 204}, {"length", "content-length"}}, true, false},
        {"201 with data lines", json::object{{"status", 201}, {"headers", sse}, {"chunks", json::array{"data: {\"no\":1}\n\n"}}}, true, false},
        {"404 for the session", json::object{{"status", 404}, {"chunks", json::array{"session not found"}}}, true, false},
        {"400", json::object{{"status", 400}, {"chunks", json::array{"bad request"}}}, true, false},
        {"200 then closed by the app", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_->clear();
        control({{"cmd", "getstream"}, {"on", c.offered}});
        if (c.getAnswer) {
            auto command = *c.getAnswer;
            command["cmd"] = "scriptGet";
            control(command);
        }
        ASSERT_TRUE(start().is_object());
        awaitGet();
        if (c.closeLater) {
            awaitOpenStream();
            ASSERT_EQ(app_->push(note("before the end")), 1u);
            EXPECT_EQ(nextLine(), note("before the end"));
            EXPECT_EQ(app_->cmd(R"({"cmd":"closeStreams"})").at("streams"), 1);
        }
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(linesFor(request(i, "tools/list")).size(), 1u);
        }
        EXPECT_EQ(recorded("GET").size(), 1u);
        EXPECT_EQ(app_->push(note("nobody listens")), 0u);
        EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
    }
}

// The stream's refusal is not read; its connection must then be closed, not
// handed to the next request, which would read the refusal's late body as
// its own answer (a spurious failure, and the message sent twice).
TEST_F(Stream, AConnectionWhoseRefusalWasNotReadIsNeverReused) {
    for (const unsigned status : {405u, 404u, 400u}) {
        SCOPED_TRACE(status);
        app_->clear();
        // The head at once, the body well after the client's next request.
        control({{"cmd", "scriptGet"}, {"status", status}, {"length", "content-length"},
                 {"chunks", json::array{"", "refused, and said late"}}, {"delayMs", 1500}});
        ASSERT_TRUE(start().is_object());
        const auto get = awaitGet();
        ASSERT_TRUE(get.is_object());
        std::this_thread::sleep_for(200ms);  // the connector has the head by now
        const auto lines = linesFor(request(1, "tools/list"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(parseLine(lines[0]).as_object().contains("result")) << lines[0];
        const auto bodies = postBodies();
        EXPECT_EQ(bodies.size(), 3u) << "initialize, the request and the ping, each once";
        bool afterGet = false;
        for (const auto& r : app_->requests()) {
            if (r.at("method") == "GET" && r.at("target") == "/mcp") afterGet = true;
            if (afterGet && r.at("method") == "POST") {
                EXPECT_NE(r.at("conn"), get.at("conn")) << "a POST went on the refused stream's connection";
            }
        }
        EXPECT_EQ(finish(), (std::vector<std::string>{connected, "Bridge closed"}));
    }
}

TEST_F(Stream, ASessionLearnedFromARefusalStillOpensTheStream) {
    control({{"cmd", "refuse"}, {"code", 401}, {"body", "bad token"}, {"session", true}, {"count", 1}});
    auto refused = start();
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused.at("error").at("code"), -32000);
    EXPECT_EQ(refused.at("error").at("message"),  // started without a token
              "Velmorant refused this connector: no pairing token is set. Copy the token from Velmorant's Settings ▸ "
              "Agents into VELMORANT_MCP_TOKEN in this MCP server's env, then reconnect.");

    const auto sessions = app_->cmd(R"({"cmd":"sessions"})").at("sessions").as_array();
    ASSERT_EQ(sessions.size(), 1u);
    const std::string session(sessions[0].as_string());
    EXPECT_EQ(headerOf(awaitGet(), "Mcp-Session-Id"), session);
    awaitOpenStream();
    ASSERT_EQ(app_->push(note("after the refusal")), 1u);
    EXPECT_EQ(nextLine(), note("after the refusal"));

    EXPECT_EQ(linesFor(request(1, "tools/list")).size(), 1u);
    EXPECT_EQ(headerOf(recorded("POST").back(), "Mcp-Session-Id"), session);
    EXPECT_EQ(finish(),
              (std::vector<std::string>{connected, "server answered 401: bad token", "Bridge closed"}));
}

TEST_F(Stream, EndOfInputEndsTheProcessDespiteAnOpenSilentStream) {
    auto initialized = start();
    ASSERT_TRUE(initialized.is_object());
    awaitOpenStream();
    const auto before = connector_->stdoutSoFar();

    const auto began = std::chrono::steady_clock::now();
    connector_->closeStdin();
    auto status = connector_->wait(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << "the connector ended " << took.count() << " ms after the end of its input\n";
    RecordProperty("shutdown_ms", std::to_string(took.count()));

    ASSERT_TRUE(status) << "still running 5 s after the end of input; stderr: " << connector_->stderrText();
    // At once, but for the session's DELETE, waited for 200 ms at most.
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    EXPECT_EQ(waitForLog(2), (std::vector<std::string>{connected, "Bridge closed"}));
    EXPECT_EQ(connector_->stdoutSoFar(), before);
}

}  // namespace
}  // namespace velmorant::test
