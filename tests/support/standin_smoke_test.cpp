// The stand-in app as the end-to-end tests rely on it, driven by a plain
// Beast client: status, MCP sessions in both answer modes, the request log
// and restarting on another port.
#include "support/standin.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace json = boost::json;
using velmorant::test::StandIn;
using Response = http::response<http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// One exchange on a fresh connection; `raw` is written as is.
Response roundTrip(unsigned short port, std::string const& raw) {
    // A private io_context per call: run() returns once the chained connect, write and read
    // handlers have finished or one has failed, so the call is synchronous.
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    Response res;
    beast::flat_buffer buffer;
    beast::error_code failure;
    // The 10 s expiry bounds the whole exchange; on expiry the pending operation fails and the
    // error is thrown below.
    stream.expires_after(10s);
    // Reusable, so that its TIME_WAIT never keeps a stand-in off a candidate port.
    stream.socket().open(net::ip::tcp::v4());
    stream.socket().set_option(net::socket_base::reuse_address(true));
    // Each handler stores its error and stops the chain there; only the final read stores a
    // success.
    stream.async_connect({net::ip::make_address("127.0.0.1"), port}, [&](beast::error_code ec) {
        if (ec) return void(failure = ec);
        net::async_write(stream, net::buffer(raw), [&](beast::error_code ec, std::size_t) {
            if (ec) return void(failure = ec);
            // Reads one complete response, framed by its Content-Length or chunking or ended by
            // the server closing the connection.
            http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) { failure = ec; });
        });
    });
    ioc.run();
    // The restart test relies on this throw when nothing listens on the old port any more.
    if (failure) throw std::runtime_error("port " + std::to_string(port) + ": " + failure.message());
    return res;
}

Response send(unsigned short port, http::verb verb, std::string const& target, std::string body = {},
              Headers const& headers = {}) {
    // 11 is HTTP/1.1.
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto const& [name, value] : headers) req.insert(name, value);
    // Only a POST gets a body and, through prepare_payload, a Content-Length; a GET goes out
    // without either.
    if (verb == http::verb::post) {
        req.body() = std::move(body);
        req.prepare_payload();
    }
    std::ostringstream raw;
    // Serialized to text so it goes through the same byte-for-byte path as the hand-written raw
    // requests.
    raw << req;
    return roundTrip(port, raw.str());
}

Response postMcp(unsigned short port, json::object const& message, std::optional<std::string> session = {}) {
    Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (session) headers.emplace_back("Mcp-Session-Id", *session);
    return send(port, http::verb::post, "/mcp", json::serialize(message), headers);
}

// params is always present, an empty object by default.
json::object request(int id, std::string_view method, json::object params = {}) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The JSON-RPC messages of an answer: the body in json mode, the data of each
// event in sse mode.
std::vector<json::value> messagesOf(Response const& res) {
    std::vector<json::value> out;
    std::string_view body = res.body();
    // In json mode the whole body is the single message.
    if (res[http::field::content_type] == "application/json") {
        out.push_back(json::parse(body));
        return out;
    }
    // The body is cut at each blank line, and each event's text after "data: " is parsed up to the
    // event's end. For example, "data: {\"id\":2}\n\n" has end 14, the parse starts at offset 6
    // and gives {"id":2}, and then 16 bytes are dropped, leaving an empty body.
    for (std::size_t end; (end = body.find("\n\n")) != std::string_view::npos; body.remove_prefix(end + 2)) {
        auto event = body.substr(0, end);
        auto data = event.find("data: ");
        if (data != std::string_view::npos) out.push_back(json::parse(event.substr(data + 6)));
    }
    // Anything left after the last "\n\n" is an event that lacks its closing blank line.
    EXPECT_TRUE(body.empty()) << "unterminated event: " << body;
    return out;
}

class StandInSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(velmorant::test::awaitPortsFree(&why)) << why;
        app.emplace();
    }

    // Returns the Mcp-Session-Id header, or an empty string if the reply lacks it.
    std::string initialize(unsigned short port = 48620) {
        auto res = postMcp(port, request(1, "initialize", {{"protocolVersion", "2025-03-26"}}));
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(messagesOf(res).at(0).at("result").at("protocolVersion"), "2025-03-26");
        return std::string(res["Mcp-Session-Id"]);
    }

    std::optional<StandIn> app;
};

TEST_F(StandInSmoke, StatusReportsAppStateAndVersionAsControlled) {
    auto res = send(48620, http::verb::get, "/status");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(json::parse(res.body()), json::parse(R"({"app":"velmorant","state":"running","version":"1.0.0"})"));

    // A null version is reported back as null, not dropped or defaulted.
    EXPECT_EQ(app->cmd(R"({"cmd":"status","state":"starting","version":null})")["ok"], true);
    EXPECT_EQ(json::parse(send(48620, http::verb::get, "/status").body()),
              json::parse(R"({"app":"velmorant","state":"starting","version":null})"));

    // statusRaw replaces the whole /status answer, code and body, with the given ones.
    app->cmd(R"({"cmd":"statusRaw","code":503,"body":"busy"})");
    res = send(48620, http::verb::get, "/status");
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_EQ(res.body(), "busy");
}

TEST_F(StandInSmoke, SessionAndEchoInJsonAndSseModes) {
    auto session = initialize();
    EXPECT_TRUE(session.starts_with("standin-")) << session;

    // One session serves both modes: switching the mode changes how the next answer in that
    // session is framed.
    for (std::string mode : {"json", "sse"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(app->cmd({{"cmd", "mode"}, {"mode", mode}})["ok"], true);
        auto res = postMcp(48620, request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi é"}}}}),
                           session);
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(res[http::field::content_type], mode == "json" ? "application/json" : "text/event-stream");
        auto messages = messagesOf(res);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].at("id"), 2);
        EXPECT_EQ(messages[0].at("result").at("content").at(0).at("text"), "hi é");
    }

    // An id with the expected prefix that is not known gets 404 and a fixed body, while a request
    // with no session header at all gets 400.
    auto unknown = postMcp(48620, request(3, "ping"), "standin-0-nope");
    EXPECT_EQ(unknown.result_int(), 404u);
    EXPECT_EQ(unknown.body(), "session not found");
    EXPECT_EQ(postMcp(48620, request(4, "ping")).result_int(), 400u) << "no session";
    // A notification has no id, so it gets 202 and an empty body rather than a JSON-RPC answer.
    auto notification = postMcp(48620, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session);
    EXPECT_EQ(notification.result_int(), 202u);
    EXPECT_EQ(notification.body(), "");
}

// What an inspecting client (the MCP Inspector) calls after "initialize",
// for each capability the stand-in advertises: every one gets a result.
TEST_F(StandInSmoke, AnswersWhatAnInspectorAsksForItsCapabilities) {
    auto init = postMcp(48620, request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
    const auto capabilities = messagesOf(init).at(0).at("result").at("capabilities").as_object();
    const auto session = std::string(init["Mcp-Session-Id"]);
    std::vector<std::pair<std::string, json::object>> calls{{"ping", {}}};
    if (capabilities.contains("tools")) calls.push_back({"tools/list", {}});
    if (capabilities.contains("prompts")) calls.push_back({"prompts/list", {}});
    if (capabilities.contains("resources")) {
        calls.push_back({"resources/list", {}});
        calls.push_back({"resources/templates/list", {}});
    }
    if (capabilities.contains("logging")) calls.push_back({"logging/setLevel", {{"level", "debug"}}});
    EXPECT_FALSE(capabilities.contains("completions")) << "completion/complete is not answered";
    // Ids start at 2, after initialize's 1, and each answer must carry the id of its own request.
    int id = 2;
    for (const auto& [method, params] : calls) {
        auto res = postMcp(48620, request(id, method, params), session);
        auto messages = messagesOf(res);
        ASSERT_EQ(messages.size(), 1u) << method;
        EXPECT_EQ(messages[0].at("id"), id++) << method;
        EXPECT_TRUE(messages[0].as_object().contains("result")) << method << ": " << json::serialize(messages[0]);
    }
}

TEST_F(StandInSmoke, RecordsRequestsWithHeadersAsSentInWireOrder) {
    app->clear();
    // Four bytes 0xff 0x00 '{' '}', given with an explicit length because of the NUL. The 0xff
    // makes the body invalid UTF-8.
    std::string binary("\xff\x00{}", 4);
    // raw, since Beast itself would put the two X-Zeta fields together
    roundTrip(48620, "POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1:48620\r\nX-Zeta: 1\r\nx-alpha:  two\r\n"
                     "X-Zeta: 3\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    // A second request, on a connection of its own.
    send(48620, http::verb::post, "/other", binary);

    auto requests = app->requests();
    ASSERT_EQ(requests.size(), 2u);
    auto const& first = requests[0].as_object();
    EXPECT_EQ(first.at("method"), "POST");
    EXPECT_EQ(first.at("target"), "/mcp?x=1");
    EXPECT_EQ(first.at("port"), 48620);
    // Headers are recorded as name-value pairs in arrival order, with their case and duplicates
    // kept. The extra leading space of "  two" is not part of the value.
    EXPECT_EQ(first.at("headers"), json::parse(R"([["Host","127.0.0.1:48620"],["X-Zeta","1"],["x-alpha","two"],)"
                                               R"(["X-Zeta","3"],["Content-Length","7"]])"));
    EXPECT_EQ(first.at("body"), "{\"a\":1}");
    // bodyB64 is the raw body in base64, present even when the text body is too.
    EXPECT_EQ(first.at("bodyB64"), "eyJhIjoxfQ==");

    auto const& second = requests[1].as_object();
    // conn counts connections, so two fresh connections differ by exactly one.
    EXPECT_EQ(second.at("conn").as_int64(), first.at("conn").as_int64() + 1) << "a new connection each";
    // A body that is not valid UTF-8 appears only as bodyB64.
    EXPECT_FALSE(second.contains("body")) << "not UTF-8";
    EXPECT_EQ(second.at("bodyB64"), "/wB7fQ==");
}

TEST_F(StandInSmoke, RestartListensOnAnotherPortAndForgetsSessions) {
    auto session = initialize();
    auto reply = app->restart(48621, 100);
    ASSERT_EQ(reply["ok"], true) << json::serialize(reply);
    // ASSERT stops the test here, so no request is sent to a port that is not listening yet.
    ASSERT_TRUE(app->waitListening(48621));

    EXPECT_EQ(send(48621, http::verb::get, "/status").result_int(), 200u);
    EXPECT_EQ(postMcp(48621, request(2, "ping"), session).result_int(), 404u);
    // Nothing listens on 48620 any more, so the connect fails and roundTrip throws.
    EXPECT_THROW(send(48620, http::verb::get, "/status"), std::runtime_error) << "old port closed";
    auto fresh = initialize(48621);
    EXPECT_NE(fresh, session);
    // The request log outlives the restart and records the new port on each new entry.
    EXPECT_EQ(app->requests().back().at("port"), 48621);
}

TEST_F(StandInSmoke, SecondAppOnTheSamePortFailsClearly) {
    try {
        StandIn second{48620};
        FAIL() << "a second stand-in started on 48620";
    } catch (std::runtime_error const& e) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with("port 48620 is taken: ")) << e.what();
    }
}

}  // namespace
