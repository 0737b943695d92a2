#include "support/e2e_fixture.hpp"

namespace velmorant::test {

namespace json = boost::json;

json::value errorObject(json::value id, const std::string& message) {
    // The code is always -32000; for example errorObject(3, "x") gives
    // {"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"x"}}.
    return json::object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", -32000}, {"message", message}}}};
}

std::string echoCall(int id, const std::string& text) {
    // The text is serialized as a JSON string, so any quotes or backslashes in it are escaped
    // before being spliced into the params text.
    return request(id, "tools/call",
                   R"({"name":"echo","arguments":{"text":)" + json::serialize(json::string(text)) + "}}");
}

std::string echoed(const std::string& line) {
    auto answer = parseLine(line);
    // Any line that is not an object with "result" (an error answer, a notification) yields an
    // empty string; a result without content[0].text makes at() throw.
    const auto* result = answer.is_object() ? answer.as_object().if_contains("result") : nullptr;
    if (!result) return {};
    return std::string(result->at("content").at(0).at("text").as_string());
}

void ConnectorTest::SetUp() {
    std::string why;
    ASSERT_TRUE(awaitPortsFree(&why)) << "the candidate ports must be free for this test: " << why;
}

StandIn& ConnectorTest::startApp(std::vector<std::string> options, unsigned short port) {
    app_.reset();  // first, so that a new app can take the old one's port
    app_ = std::make_unique<StandIn>(port, std::move(options));
    return *app_;
}

Subprocess& ConnectorTest::connect(Env env, const std::string& window, SpawnOptions spawn) {
    // These two entries give the test build the recorder's script to launch and the window in
    // seconds.
    env.emplace_back("VELMORANT_TEST_LAUNCH_COMMAND", launch_->command());
    env.emplace_back("VELMORANT_TEST_LAUNCH_WINDOW", window);
    // Queued lines from an earlier connector must not be handed out as this one's output.
    early_.clear();
    connector_ = startConnector(std::move(env), std::move(spawn));
    return *connector_;
}

json::value ConnectorTest::initialize(std::chrono::milliseconds timeout) {
    connector_->writeLine(initializeRequest);
    // The line whose id equals 0 is taken as the answer. Every other line is queued in order, and
    // the loop ends when readLine yields nothing within the timeout.
    while (auto line = connector_->readLine(timeout)) {
        auto value = parseLine(line);
        if (value.is_object() && value.as_object().contains("id") && value.at("id") == 0) return value;
        early_.push_back(*line);
    }
    // A non-fatal failure is recorded and a null value is returned, so the test can go on and fail
    // on its own checks.
    ADD_FAILURE() << "no answer to initialize; stderr: " << connector_->stderrText();
    return nullptr;
}

std::optional<std::string> ConnectorTest::nextLine(std::chrono::milliseconds timeout) {
    // Lines queued by initialize come first, oldest first, and only then is stdout read again.
    if (!early_.empty()) {
        auto line = std::move(early_.front());
        early_.pop_front();
        return line;
    }
    return connector_->readLine(timeout);
}

namespace {

// As JSON-RPC compares ids: 5 and 5.0 are one number.
bool sameJsonValue(const json::value& a, const json::value& b) {
    // Both numbers are compared as doubles, so 5 and 5.0 match; a string "5" against the number 5
    // falls through to == and stays unequal.
    if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
}

}  // namespace

std::vector<std::string> ConnectorTest::linesFor(const std::string& message, std::chrono::milliseconds timeout) {
    connector_->writeLine(message);
    // Messages go out side by side, so the ping that shows nothing else came
    // may only go out once this message is done with: a request once its
    // answer is out, and every message once the app has sent its whole
    // answer (those bytes then wait for the connector before the ping is
    // even written).
    std::vector<std::string> lines;
    boost::system::error_code ec;
    // The error-code form of parse is used so that a message that is not JSON does not throw. Such
    // a message, a notification (no id) or an answer (no method) skips the wait for an answer.
    const auto parsed = json::parse(message, ec);
    if (!ec && parsed.is_object() && parsed.as_object().contains("id") && parsed.as_object().contains("method")) {
        const auto& id = parsed.at("id");
        for (;;) {
            auto line = nextLine(timeout);
            if (!line) {
                ADD_FAILURE() << "no answer to " << message << "; stderr: " << connector_->stderrText();
                return lines;
            }
            lines.push_back(*line);
            const auto answer = json::parse(*line, ec);
            // A line counts as the answer only when it carries our id and no method, so a request
            // the connector sends with the same id is not mistaken for it.
            if (!ec && answer.is_object() && !answer.as_object().contains("method") && answer.as_object().contains("id") &&
                sameJsonValue(answer.at("id"), id))
                break;
        }
    }
    if (app_) {
        const auto fingerprint = fnv1a(message);
        // The newest record with this body's fingerprint is checked (reverse order, so a repeated
        // identical message matches its latest POST). The lambda is true only once that record has
        // a non-null endMs, and false while no record matches yet.
        eventually([&] {
            const auto recorded = posts(*app_, /*bodies=*/false);
            for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
                if (it->at("bodyFnv1a") == fingerprint.c_str())
                    return it->as_object().contains("endMs") && !it->at("endMs").is_null();
            }
            return false;
        });
    }
    // The ping goes out only after both waits, so every further line caused by this message
    // arrives ahead of the ping's answer.
    auto rest = linesBeforePing(timeout);
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

std::vector<std::string> ConnectorTest::linesBeforePing(std::chrono::milliseconds timeout) {
    // Reading through nextLine includes any lines still queued from initialize.
    return linesAheadOfPing(*connector_, [&] { return nextLine(timeout); });
}

void ConnectorTest::control(StandIn& app, const json::object& command) {
    const auto reply = app.cmd(command);
    // A reply without "ok" is compared as null and fails. The ASSERT returns only from control,
    // not from the calling test.
    ASSERT_EQ(reply.contains("ok") ? reply.at("ok") : json::value(nullptr), true)
        << json::serialize(command) << ": " << json::serialize(reply);
}

void ConnectorTest::script(StandIn& app, json::object answer) {
    // The "cmd" key is set here and overwrites any given one; the rest of the object is the
    // scripted answer.
    answer["cmd"] = "script";
    control(app, answer);
}

std::vector<json::value> recordsOf(StandIn& app, std::string_view method, std::string_view target, bool bodies) {
    std::vector<json::value> result;
    // Kept in a variable: the loop must not run over a destroyed reply.
    const auto reply = app.cmd({{"cmd", "requests"}, {"bodies", bodies}});
    // "ok" must be exactly true. Otherwise a failure is recorded and an empty list is returned;
    // matches keep the app's order.
    if (reply.contains("ok") && reply.at("ok") == true) {
        for (const auto& recorded : reply.at("requests").as_array()) {
            if (recorded.at("method").as_string() == method && recorded.at("target").as_string() == target)
                result.push_back(recorded);
        }
    } else {
        ADD_FAILURE() << "the stand-in refused to list its requests: " << json::serialize(reply);
    }
    return result;
}

std::vector<json::value> ConnectorTest::posts(StandIn& app, bool bodies) { return recordsOf(app, "POST", "/mcp", bodies); }

std::vector<std::string> ConnectorTest::postBodies() {
    std::vector<std::string> bodies;
    // This asks for the records with bodies and yields one decoded body per POST, in recorded
    // order.
    for (const auto& recorded : posts()) bodies.push_back(base64Decoded(recorded));
    return bodies;
}

std::vector<std::string> ConnectorTest::finish(std::chrono::milliseconds timeout) { return finish(*connector_, timeout); }

std::vector<std::string> ConnectorTest::finish(Subprocess& connector, std::chrono::milliseconds timeout) {
    // Closing stdin tells the connector to end. When it does not end within the timeout, status is
    // empty and the exit-code check is skipped.
    connector.closeStdin();
    const auto status = connector.wait(timeout);
    EXPECT_TRUE(status) << "the connector did not end; stderr: " << connector.stderrText();
    if (status) {
        EXPECT_TRUE(status->exitedWith(0)) << status->describe() << "; stderr: " << connector.stderrText();
    }
    // The log is read only after "Bridge closed" has appeared, so it is complete.
    EXPECT_TRUE(connector.waitForStderr("Bridge closed", 10s)) << connector.stderrText();
    return logLines(connector);
}

std::string ConnectorTest::forwardError() {
    const std::string marker = "forward failed: ";
    auto line = connector_->waitForStderr(marker, 30s);
    EXPECT_TRUE(line) << connector_->stderrText();
    // Returns the text after the marker on the first matching stderr line within 30 s; for example
    // "...forward failed: timeout" gives "timeout". When none comes, a placeholder is returned and
    // a failure is recorded.
    return line ? line->substr(line->find(marker) + marker.size()) : "<no forward failure>";
}

}  // namespace velmorant::test
