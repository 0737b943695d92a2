// The relay end to end: what the app receives for each client line, and what
// the client receives for each kind of answer.
#include <gtest/gtest.h>

#include <set>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;

class Relay : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        if (HasFatalFailure()) return;
        startApp({"--no-get-stream"});
    }

    void startWith(Env env = {}) {
        connect(std::move(env));
        ASSERT_TRUE(initialize().is_object()) << connector_->stderrText();
    }
};

TEST_F(Relay, SendsEachLineUnchangedWithTheSessionHeaders) {
    startWith();
    // A batch, text that is not JSON, and a string holding bytes that are not UTF-8 must each
    // reach the app byte for byte, as checked against the decoded bodies below.
    const std::vector<std::string> lines = {
        request(1, "tools/list"),
        R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])",
        "not json at all",
        "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"\xFF\xFE\"}",
    };
    for (const auto& line : lines) linesFor(line);
    auto sent = posts();
    // The initialize POST comes first, then two recorded POSTs for each line, with the line's own
    // body at index 1 + 2i: for these four lines that is 1 + 8 = 9 posts.
    ASSERT_EQ(sent.size(), 1 + 2 * lines.size());
    // Only the initialize POST goes out before a session exists; every later POST must carry
    // Mcp-Session-Id.
    EXPECT_EQ(headerOf(sent[0], "Mcp-Session-Id"), std::nullopt);
    const auto session = sent[1].at("headers");
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& recorded = sent[i];
        // This run sets no token, so no POST may carry Authorization.
        EXPECT_EQ(headerOf(recorded, "Authorization"), std::nullopt);
        EXPECT_EQ(headerOf(recorded, "Content-Type"), "application/json");
        EXPECT_EQ(headerOf(recorded, "Accept"), "application/json, text/event-stream");
        if (i > 0) {
            EXPECT_TRUE(headerOf(recorded, "Mcp-Session-Id")) << i;
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(base64Decoded(sent[1 + 2 * i]), lines[i]);
    }
}

TEST_F(Relay, SendsTheTokenAsBearerAndTheHeadersInOrder) {
    // The app is given the same token that the connector gets through VELMORANT_MCP_TOKEN below.
    control(R"({"cmd":"token","token":"s3cret"})");
    startWith({{"VELMORANT_MCP_TOKEN", "s3cret"}});
    linesFor(request(1, "ping"));
    for (const auto& recorded : posts()) {
        std::vector<std::string> names;
        // Each recorded header is a [name, value] pair in wire order, so the names are read in the
        // order they were sent.
        for (const auto& pair : recorded.at("headers").as_array()) names.emplace_back(pair.as_array()[0].as_string());
        std::vector<std::string> ours;
        // Only the four headers the connector sets are kept, so any others added on the way do not
        // change the positions checked below.
        for (const auto& name : names) {
            if (name == "Authorization" || name == "Content-Type" || name == "Accept" || name == "Mcp-Session-Id")
                ours.push_back(name);
        }
        EXPECT_EQ(ours.front(), "Authorization");
        EXPECT_EQ(ours[1], "Content-Type");
        EXPECT_EQ(ours[2], "Accept");
        EXPECT_EQ(headerOf(recorded, "Authorization"), "Bearer s3cret");
    }
    // The token is never written to the log or sent to the status endpoint.
    finish();
    EXPECT_EQ(connector_->stderrText().find("s3cret"), std::string::npos);
    // Requests to /status are recorded by the app too, and none of them may carry the token.
    for (const auto& recorded : app_->requests()) {
        if (recorded.at("target") == "/status") {
            EXPECT_EQ(headerOf(recorded, "Authorization"), std::nullopt);
        }
    }
}

TEST_F(Relay, ATokenWithALineBreakNeverReachesTheWire) {
    connect({{"VELMORANT_MCP_TOKEN", "s3cret\r\nX-Injected: 1"}});
    auto answer = initialize();
    ASSERT_TRUE(answer.is_object()) << connector_->stderrText();
    EXPECT_EQ(answer.at("error").at("message"), "Could not reach Velmorant: a header value holds a line break");
    // The bad token is caught before anything is sent, so not even initialize reaches the app.
    EXPECT_TRUE(posts().empty());
}

TEST_F(Relay, RelaysJsonAndEventStreamAnswers) {
    startWith();
    // Both answer forms are tried with a non-ASCII character in the text, so UTF-8 must come
    // through intact either way.
    for (const char* mode : {"json", "sse"}) {
        control({{"cmd", "mode"}, {"mode", mode}});
        auto lines = linesFor(request(3, "tools/call", R"({"name":"echo","arguments":{"text":"hi ▸ there"}})"));
        ASSERT_EQ(lines.size(), 1u) << mode;
        auto answer = json::parse(lines[0]);
        EXPECT_EQ(answer.at("id"), 3);
        EXPECT_EQ(answer.at("result").at("content").at(0).at("text"), "hi ▸ there");
    }
}

// Pretty-printed JSON comes out on one line, with each line break turned into one space and the
// end trimmed: "{\n  \"id\": 1" becomes "{   \"id\": 1". In an event stream, only lines that begin
// exactly with "data:" count, and each one with content becomes its own output line. Because the
// content type is matched with case, "Text/Event-Stream" is relayed as a plain body.
TEST_F(Relay, AnswerFormsFollowTheRules) {
    startWith();
    const json::array sse = headerList({{"Content-Type", "text/event-stream"}});
    struct Case {
        const char* what;
        json::object script;
        std::vector<std::string> lines;
    } cases[] = {
        {"202 with no body", {{"status", 202}, {"length", "content-length"}}, {}},
        {"JSON with blanks around it",
         {{"headers", headerList({{"Content-Type", "application/json"}})},
          {"chunks", json::array{" \n {\"id\":1} \r\n"}}},
         {R"({"id":1})"}},
        {"pretty-printed JSON",
         {{"chunks", json::array{"{\n  \"id\": 1,\n  \"result\": {}\n}\n"}}},
         {R"({   "id": 1,   "result": {} })"}},
        {"event stream with an event line",
         {{"headers", sse}, {"chunks", json::array{"event: message\ndata: {\"a\":1}\n\n"}}},
         {R"({"a":1})"}},
        {"data without a blank",
         {{"headers", sse}, {"chunks", json::array{"data:{\"a\":1}\n\n"}}},
         {R"({"a":1})"}},
        {"empty, blank and miscased data lines",
         {{"headers", sse}, {"chunks", json::array{"data:\n\ndata:   \n\nData: {}\n data: {}\n: comment\nid: 4\n"}}},
         {}},
        {"two data lines of one event",
         {{"headers", sse}, {"chunks", json::array{"data: {\"a\":1}\ndata: {\"b\":2}\n\n"}}},
         {R"({"a":1})", R"({"b":2})"}},
        {"lines ended by CR and CRLF, split across chunks",
         {{"headers", sse}, {"chunks", json::array{"data: {\"a\"", ":1}\r", "\ndata: {\"b\":2}\rdata: x\r\n"}}},
         {R"({"a":1})", R"({"b":2})", "x"}},
        {"event stream with a charset",
         {{"headers", headerList({{"Content-Type", "text/event-stream; charset=utf-8"}})},
          {"chunks", json::array{"data: {\"a\":1}\n\n"}}},
         {R"({"a":1})"}},
        {"miscased content type takes the whole body",
         {{"headers", headerList({{"Content-Type", "Text/Event-Stream"}})},
          {"chunks", json::array{"data: {\"a\":1}\n\n"}}},
         {R"(data: {"a":1})"}},
        {"a body that is not UTF-8", {{"chunksB64", json::array{"/3t9"}}}, {}},
    };
    // A notification: what a request gets when no answer comes is the
    // next test's matter.
    for (auto& c : cases) {
        script(c.script);
        // The message is a notification, so no error line is added when an answer yields nothing.
        EXPECT_EQ(linesFor(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})"), c.lines) << c.what;
    }
}

TEST_F(Relay, ARequestWhoseAnswerEndsWithoutAResultGetsAnErrorObject) {
    startWith();
    const json::array sse = headerList({{"Content-Type", "text/event-stream"}});
    // This is the one answer that request 5 gets when nothing in the body answers it.
    const std::string noResult =
        R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"Velmorant ended its answer without a result"}})";
    const std::string response = R"({"jsonrpc":"2.0","id":5,"result":{}})";
    struct Case {
        const char* what;
        json::object script;
        std::vector<std::string> lines;
    } cases[] = {
        {"202 with no body", {{"status", 202}, {"length", "content-length"}}, {noResult}},
        {"200 with a blank body", {{"chunks", json::array{" \r\n"}}}, {noResult}},
        {"a body that is not UTF-8", {{"chunksB64", json::array{"/3t9"}}}, {noResult}},
        {"an event stream with a notification only",
         {{"headers", sse}, {"chunks", json::array{"data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n"}}},
         {R"({"jsonrpc":"2.0","method":"n"})", noResult}},
        {"an event stream with the response",
         {{"headers", sse}, {"chunks", json::array{"data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\ndata: " + response + "\n\n"}}},
         {R"({"jsonrpc":"2.0","method":"n"})", response}},
        // Only a response with the request's own id answers it: anything
        // else is relayed, and the request still gets its one answer.
        {"a JSON body", {{"chunks", json::array{R"({"a":1})"}}}, {R"({"a":1})", noResult}},
        {"a JSON body with the response", {{"chunks", json::array{response}}}, {response}},
        {"the response to another id",
         {{"chunks", json::array{R"({"jsonrpc":"2.0","id":"5","result":{}})"}}},
         {R"({"jsonrpc":"2.0","id":"5","result":{}})", noResult}},
        {"an event stream with another request's response, then its own",
         {{"headers", sse},
          {"chunks", json::array{"data: {\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n\ndata: " + response + "\n\n"}}},
         {R"({"jsonrpc":"2.0","id":6,"result":{}})", response}},
        {"an event stream with the same id written another way",
         {{"headers", sse}, {"chunks", json::array{"data: {\"jsonrpc\":\"2.0\",\"id\":5.0,\"result\":{}}\n\n"}}},
         {R"({"jsonrpc":"2.0","id":5.0,"result":{}})"}},
    };
    // Lines that do not answer id 5 are relayed first. Then exactly one answer follows: the
    // matching response, or noResult after the rest. The id "5" is a string and does not match the
    // number 5. The id 5.0 does match, and it is relayed as written with no error added.
    for (auto& c : cases) {
        script(c.script);
        EXPECT_EQ(linesFor(request(5, "tools/list")), c.lines) << c.what;
    }
    // A notification or a client's response waits for nothing.
    script({{"status", 202}, {"length", "content-length"}});
    // A notification gets no line even though the 202 carries no body.
    EXPECT_EQ(linesFor(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), std::vector<std::string>{});
}

// A 403 with an empty body falls back to the Settings reason, while any other body is used as it
// stands, blanks and line break included. The expected log text for it stops at the body's line
// break.
TEST_F(Relay, RefusalsBecomeErrorObjectsForRequestsOnly) {
    startWith();
    struct Case {
        int status;
        json::array chunks;
        std::string message;
        std::string log;
    } cases[] = {
        {401, {"nope"},  // this run sets no token
         "Velmorant refused this connector: no pairing token is set. Copy the token from Velmorant's Settings ▸ "
         "Agents into VELMORANT_MCP_TOKEN in this MCP server's env, then reconnect.",
         "server answered 401: nope"},
        {403, {}, "MCP is currently unavailable: turned off in Velmorant's Settings ▸ Agents", "server answered 403: "},
        {403, {" paused\nfor now "}, "MCP is currently unavailable:  paused\nfor now ", "server answered 403:  paused"},
        {500, {"boom"}, "Velmorant MCP error (HTTP 500): boom", "server answered 500: boom"},
        {418, {}, "Velmorant MCP error (HTTP 418): ", "server answered 418: "},
    };
    for (const auto& c : cases) {
        // A request whose id is null still gets its error object, with null.
        // (The 418 body is the single byte 0xFF, not UTF-8.)
        json::object answer{{"status", c.status}, {"chunks", c.chunks}};
        // For 418 the chunks are empty, and the body comes from chunksB64 alone.
        if (c.status == 418) answer["chunksB64"] = json::array{"/w=="};
        script(answer);
        auto lines = linesFor(R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})");
        ASSERT_EQ(lines.size(), 1u) << c.status;
        auto error = json::parse(lines[0]).as_object();
        // The error object must have exactly the members jsonrpc, id and error, with nothing else.
        EXPECT_EQ(error.size(), 3u);
        EXPECT_EQ(error.at("jsonrpc"), "2.0");
        EXPECT_TRUE(error.at("id").is_null());
        EXPECT_EQ(error.at("error").at("code"), -32000);
        EXPECT_EQ(error.at("error").at("message"), c.message.c_str());
        EXPECT_TRUE(connector_->waitForStderr(c.log, 30s)) << c.log;

        // A notification gets nothing but the log line.
        script(answer);
        EXPECT_TRUE(linesFor(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})").empty());
    }
}

TEST_F(Relay, ClientAnswersToTheAppAreNeverAnsweredWithErrors) {
    startWith();
    script({{"status", 500}, {"chunks", json::array{"boom"}}});
    // A message with an id and a result is the client's response to the app, so a 500 produces a
    // log line and never an error object.
    EXPECT_TRUE(linesFor(R"({"jsonrpc":"2.0","id":"app-7","result":{}})").empty());
    EXPECT_TRUE(connector_->waitForStderr("server answered 500: boom", 30s));
}

TEST_F(Relay, ManyMessagesReuseConnectionsAndLargeAnswersArriveWhole) {
    startWith();
    // Written at once, they go out side by side: each is answered once, and
    // the connections are kept for the next ones.
    for (int round = 0; round < 2; ++round) {
        std::set<std::int64_t> ids;
        // All 500 requests are written before any answer is read. The second round uses the ids
        // 1001 to 1500, so the two rounds never share an id.
        for (int i = 1; i <= 500; ++i) connector_->writeLine(request(round * 1000 + i, "ping"));
        for (int i = 1; i <= 500; ++i) {
            auto answer = parseLine(connector_->readLine());
            ASSERT_TRUE(answer.is_object());
            ids.insert(answer.at("id").as_int64());
        }
        // 500 distinct ids from 500 reads means that each request was answered exactly once.
        EXPECT_EQ(ids.size(), 500u);
    }
    auto sent = posts();
    // 1001 is the initialize POST plus one POST for each of the 2 × 500 pings.
    ASSERT_EQ(sent.size(), 1001u);
    std::set<std::int64_t> connections;
    // conn names the connection each POST arrived on, so the set's size counts the distinct
    // connections used.
    for (const auto& recorded : sent) connections.insert(recorded.at("conn").as_int64());
    // Far fewer than the messages: at most one for each request in flight
    // (64) and each connection not yet handed back by an answered one.
    EXPECT_LE(connections.size(), 129u);

    // Past the 8 MB a default HTTP parser allows.
    auto lines = linesFor(request(7, "tools/call", R"({"name":"big","arguments":{"bytes":10000000}})"));
    ASSERT_EQ(lines.size(), 1u);
    // The whole text of 10,000,000 bytes must arrive in one line, not cut short or split.
    EXPECT_EQ(json::parse(lines[0]).at("result").at("content").at(0).at("text").as_string().size(), 10000000u);
}

}  // namespace
}  // namespace velmorant::test
