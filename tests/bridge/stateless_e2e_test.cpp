// Messages of the stateless MCP revision end to end: the routing headers the
// app receives for each, checked by the stand-in against the body as the MCP
// TypeScript SDK's server checks them, and the messages the connector refuses
// to send.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;

const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

std::string statelessRequest(int id, const std::string& method, const std::string& params = "") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{)" + params +
           meta + "}}";
}

std::string routeCall(int id, const std::string& arguments, const std::string& name = "route") {
    return statelessRequest(id, "tools/call", R"("name":")" + name + R"(","arguments":)" + arguments + ",");
}

const std::vector<std::string> routingNames = {"MCP-Protocol-Version", "Mcp-Method", "Mcp-Name", "Mcp-Param-Region",
                                               "Mcp-Param-Priority"};

// The routing headers of a recorded request, in the order they came.
std::vector<std::pair<std::string, std::string>> routingHeadersOf(const json::value& recorded) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& pair : recorded.at("headers").as_array()) {
        const std::string name(pair.as_array()[0].as_string());
        for (const auto& wanted : routingNames) {
            if (name == wanted) found.emplace_back(name, std::string(pair.as_array()[1].as_string()));
        }
    }
    return found;
}

class Stateless : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        if (HasFatalFailure()) return;
        startApp({"--no-get-stream"});
        connect();
    }

    // The POST that carried `message`, found by its body.
    std::optional<json::value> postOf(const std::string& message) {
        for (const auto& recorded : posts()) {
            if (base64Decoded(recorded) == message) return recorded;
        }
        return std::nullopt;
    }

    // Sends the message; the one line the client gets for it.
    json::value answerTo(const std::string& message) {
        const auto lines = linesFor(message);
        EXPECT_EQ(lines.size(), 1u) << message << "\n" << connector_->stderrText();
        return lines.empty() ? json::value() : json::parse(lines.front());
    }
};

TEST_F(Stateless, DiscoveryAndToolsGoWithTheirOwnHeaders) {
    const auto discover = statelessRequest(1, "server/discover");
    auto answer = answerTo(discover);
    EXPECT_EQ(answer.at("result").at("supportedVersions"), json::array{"2026-07-28"});
    auto recorded = postOf(discover);
    ASSERT_TRUE(recorded);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(routingHeadersOf(*recorded), (Headers{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "server/discover"}}));
    EXPECT_FALSE(headerOf(*recorded, "Mcp-Session-Id"));

    // A call before any tools/list: the connector does not know which
    // arguments go into headers, and the app says they are missing, with a
    // JSON-RPC error of its own that the client gets as it is (a client of
    // this revision lists the tools again on this code).
    const auto cold = routeCall(2, R"({"region":"us-west1"})");
    answer = answerTo(cold);
    EXPECT_EQ(answer.at("id"), 2);
    EXPECT_EQ(answer.at("error").at("code"), -32020) << answer;
    const std::string refusal(answer.at("error").at("message").as_string());
    EXPECT_NE(refusal.find("the body carries region=\"us-west1\" but the Mcp-Param-Region header is absent"),
              std::string::npos)
        << refusal;

    answer = answerTo(statelessRequest(3, "tools/list"));
    ASSERT_TRUE(answer.at("result").at("tools").is_array());

    struct Case {
        std::string arguments;
        Headers params;  // the Mcp-Param-* the app must get
    };
    const std::string longRegion(10000, 'r');
    const Case cases[] = {
        {R"({"region":"us-west1","priority":3,"note":"not mirrored"})",
         {{"Mcp-Param-Region", "us-west1"}, {"Mcp-Param-Priority", "3"}}},
        {R"({"region":"Zürich"})", {{"Mcp-Param-Region", "=?base64?WsO8cmljaA==?="}}},
        {R"({"region":"eu\r\nX-Injected: 1"})", {{"Mcp-Param-Region", "=?base64?ZXUNClgtSW5qZWN0ZWQ6IDE=?="}}},
        {R"({"region":"nul\u0000inside"})", {{"Mcp-Param-Region", "=?base64?bnVsAGluc2lkZQ==?="}}},
        {R"({"region":" padded "})", {{"Mcp-Param-Region", "=?base64?IHBhZGRlZCA=?="}}},
        {R"({"region":"two words"})", {{"Mcp-Param-Region", "two words"}}},
        {R"({"region":"=?base64?bm8=?="})", {{"Mcp-Param-Region", "=?base64?PT9iYXNlNjQ/Ym04PT89?="}}},
        {R"({"region":")" + longRegion + "\"}", {{"Mcp-Param-Region", longRegion}}},
        {R"({"priority":42.0})", {{"Mcp-Param-Priority", "42"}}},
        {R"({"priority":-7})", {{"Mcp-Param-Priority", "-7"}}},
        {R"({"priority":true})", {{"Mcp-Param-Priority", "true"}}},
        {R"({"priority":9007199254740993})", {}},
        {R"({"region":null,"priority":[1]})", {}},
        {R"({})", {}},
    };
    int id = 10;
    for (const auto& c : cases) {
        const auto message = routeCall(++id, c.arguments);
        answer = answerTo(message);
        // The app found the headers and the body in agreement.
        EXPECT_TRUE(answer.as_object().contains("result")) << c.arguments << "\n" << answer;
        recorded = postOf(message);
        ASSERT_TRUE(recorded) << c.arguments;
        auto expected = Headers{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "route"}};
        expected.insert(expected.end(), c.params.begin(), c.params.end());
        EXPECT_EQ(routingHeadersOf(*recorded), expected) << c.arguments;
        EXPECT_FALSE(headerOf(*recorded, "X-Injected")) << c.arguments;
    }

    // A name outside plain header text is encoded too.
    const auto odd = routeCall(++id, R"({"region":"x"})", "rоute\\tname");
    answer = answerTo(odd);
    EXPECT_EQ(answer.at("error").at("message"), "unknown tool: rоute\tname");
    recorded = postOf(odd);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(headerOf(*recorded, "Mcp-Name"), "=?base64?ctC+dXRlCW5hbWU=?=");
}

TEST_F(Stateless, AMessageWhoseHeadersCannotBeFormedIsNotSent) {
    const std::string version = "Not sent to Velmorant: the protocol version in _meta cannot be sent as an "
                                "MCP-Protocol-Version header";
    const std::string method = "Not sent to Velmorant: the method cannot be sent as an Mcp-Method header";
    const struct {
        std::string message;
        std::string text;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28\r\nX-Injected: 1"}}})",
         version},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":""}}})",
         version},
        {R"({"jsonrpc":"2.0","id":"three","method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28\u0000"}}})",
         version},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call\nX-Injected: 1","params":{)" + meta + "}}", method},
        {R"({"jsonrpc":"2.0","id":5,"method":"tööls/list","params":{)" + meta + "}}", method},
    };
    for (const auto& c : cases) {
        const auto answer = answerTo(c.message);
        EXPECT_EQ(answer, errorObject(json::parse(c.message).at("id"), c.text)) << c.message;
        EXPECT_FALSE(postOf(c.message)) << c.message;
    }
    // A notification has no one to tell: it is only logged.
    const std::string note =
        R"({"jsonrpc":"2.0","method":"notifications/x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"bad\nversion"}}})";
    EXPECT_TRUE(linesFor(note).empty());
    EXPECT_FALSE(postOf(note));
    EXPECT_NE(connector_->stderrText().find("[velmorant-mcp] not sent: " + version), std::string::npos);
}

TEST_F(Stateless, TheEnvelopesVersionNotTheOneInitializeSettled) {
    ASSERT_TRUE(initialize().is_object());
    linesFor(request(1, "ping"));
    const auto unsupported = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}}})";
    const auto answer = answerTo(unsupported);
    // The app's own refusal, as it is: a client of this revision falls back
    // to a version the app names on this code.
    EXPECT_EQ(answer.at("error").at("code"), -32022) << answer;
    EXPECT_EQ(answer.at("error").at("message"), "Unsupported protocol version: 2099-01-01");
    // The session's ping names the version initialize settled on; the
    // stateless one only its own.
    const auto sessionPing = postOf(request(1, "ping"));
    ASSERT_TRUE(sessionPing);
    EXPECT_EQ(routingHeadersOf(*sessionPing),
              (std::vector<std::pair<std::string, std::string>>{{"MCP-Protocol-Version", "2025-06-18"}}));
    const auto statelessPing = postOf(unsupported);
    ASSERT_TRUE(statelessPing);
    EXPECT_EQ(routingHeadersOf(*statelessPing), (std::vector<std::pair<std::string, std::string>>{
                                                    {"MCP-Protocol-Version", "2099-01-01"}, {"Mcp-Method", "ping"}}));
}

TEST_F(Stateless, AListenStreamCarriesTheAppsChangeNotifications) {
    connector_->writeLine(statelessRequest(7, "subscriptions/listen", R"("notifications":{"toolsListChanged":true},)"));
    auto ack = next();
    EXPECT_EQ(ack.at("method"), "notifications/subscriptions/acknowledged");
    EXPECT_EQ(ack.at("params").at("_meta").at("io.modelcontextprotocol/subscriptionId"), 7);
    EXPECT_EQ(ack.at("params").at("notifications"), (json::object{{"toolsListChanged", true}}));
    const std::string changed =
        R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7}}})";
    ASSERT_TRUE(eventually([&] { return app_->push(changed) == 1; }));
    EXPECT_EQ(nextLine(), changed);
    control(R"({"cmd":"closeStreams"})");
    finish();
}

TEST_F(Stateless, AnAppRestartIsRecoveredWithoutASession) {
    // A listen stream open, the app restarts: the subscription is opened
    // again once the app is back, and after its fresh acknowledgement the
    // client hears that the lists it listens to may have changed. A call
    // then goes through; no "initialize" is replayed and nothing of the
    // older revision is announced.
    // The app may still be coming back when the first failure looks for it:
    // a window the restart fits in on a busy machine.
    connector_.reset();
    connect({}, "20");
    const auto listen = statelessRequest(7, "subscriptions/listen", R"("notifications":{"toolsListChanged":true},)");
    connector_->writeLine(listen);
    EXPECT_EQ(next().at("method"), "notifications/subscriptions/acknowledged");
    app_->clear();
    ASSERT_EQ(app_->restart(48620)["ok"], true);

    auto ack = next(30s);
    ASSERT_TRUE(ack.is_object()) << connector_->stderrText();
    EXPECT_EQ(ack.at("method"), "notifications/subscriptions/acknowledged");
    EXPECT_EQ(ack.at("params").at("_meta").at("io.modelcontextprotocol/subscriptionId"), 7);
    EXPECT_EQ(nextLine(),
              R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7}}})");
    const auto call = statelessRequest(8, "tools/list");
    EXPECT_EQ(answerTo(call).at("id"), 8);
    auto sent = postBodies();
    EXPECT_EQ(sent, (std::vector<std::string>{listen, call, request(9999, "ping")}));

    // A call in flight when the app goes away is sent again once it is back.
    control(R"({"cmd":"mode","mode":"json"})");
    const auto slow = statelessRequest(9, "tools/call", R"("name":"slow","arguments":{"ms":2000},)");
    connector_->writeLine(slow);
    ASSERT_TRUE(eventually([&] { return !recordsOf(*app_, "POST", "/mcp").empty() && postOf(slow); }));
    ASSERT_EQ(app_->restart(48620)["ok"], true);
    // The subscription's fresh acknowledgement and notice may come first.
    auto answer = next(30s);
    while (answer.is_object() && answer.as_object().contains("method")) answer = next(30s);
    ASSERT_TRUE(answer.is_object()) << connector_->stderrText();
    EXPECT_EQ(answer.at("id"), 9) << connector_->stderrText();
    EXPECT_TRUE(answer.as_object().contains("result")) << answer;
    sent = postBodies();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), slow), 2);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& b) { return b.find("\"initialize\"") != std::string::npos; }), 0);
    control(R"({"cmd":"closeStreams"})");
    const auto log = finish();
    EXPECT_GE(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("reconnected after: "); }), 2);
}

}  // namespace
}  // namespace velmorant::test
