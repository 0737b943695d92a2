// Session recovery end to end: the app restarts, moves to another port or
// goes away while the client goes on sending, and the connector finds it
// again, opens a fresh session and sends the failed message once more.
#include <gtest/gtest.h>

#include <thread>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;

const std::string relaunching = "Velmorant not reachable — relaunching the app…";
const std::vector<std::string> defaultLaunch = {"-g", "-b", "orvexa.Quillmarsh"};

// The first GET /mcp the app has received, waiting for it; null when none
// comes.
json::value waitForStream(StandIn& app) {
    std::vector<json::value> gets;
    if (!eventually([&] { return !(gets = recordsOf(app, "GET", "/mcp")).empty(); })) return nullptr;
    return gets.front();
}

// The three POSTs of a replay that opened a session, from `sent[first]` on:
// the stored "initialize" byte for byte without a session id, the
// initialized notification and the resent message, both with the new id.
// Returns that id.
std::string expectReplayThenResend(const std::vector<json::value>& sent, std::size_t first,
                                   const std::string& initialize, const std::string& resent) {
    EXPECT_GE(sent.size(), first + 3);
    if (sent.size() < first + 3) return {};
    const auto& replay = sent[first];
    const auto& initialized = sent[first + 1];
    const auto& resend = sent[first + 2];
    EXPECT_EQ(base64Decoded(replay), initialize);
    EXPECT_EQ(headerOf(replay, "Mcp-Session-Id"), std::nullopt);
    const auto session = headerOf(initialized, "Mcp-Session-Id");
    EXPECT_TRUE(session && !session->empty());
    EXPECT_EQ(base64Decoded(initialized), initializedNotification);
    EXPECT_EQ(base64Decoded(resend), resent);
    EXPECT_EQ(headerOf(resend, "Mcp-Session-Id"), session);
    return session.value_or("");
}

class Recovery : public ConnectorTest {
protected:
    // A launched app is killed, not reaped, by the recorder: wait until its
    // port is let go, so that the next test finds the ports free.
    void TearDown() override {
        connector_.reset();
        launch_.reset();
        awaitPortsFree();
    }

    // Starts the connector with the launch recorder and a short recovery
    // window, and waits until it has found the app.
    void start(Env env = {}, const std::string& window = "1.5") {
        connect(std::move(env), window);
        ASSERT_TRUE(connector_->waitForStderr("Connected to Velmorant", 30s)) << connector_->stderrText();
    }

    // The client's "initialize". Waits until the app has the session's event
    // stream, so that nothing of the first session reaches the app later.
    using ConnectorTest::initialize;
    void initialize(StandIn& app) {
        auto answer = initialize();
        ASSERT_TRUE(answer.is_object() && answer.as_object().contains("result")) << connector_->stderrText();
        ASSERT_FALSE(waitForStream(app).is_null()) << "no event stream after initialize";
    }
};

TEST_F(Recovery, AppRestartedOnAnotherPortIsFoundAndTheSessionReplayed) {
    StandIn oldApp(48620);
    StandIn newApp(48621);
    start();
    initialize(oldApp);
    // The old instance forgets its sessions and no longer answers as the
    // app; the new one listens on the next port.
    ASSERT_EQ(oldApp.restart(48620)["ok"], true);
    control(oldApp, R"({"cmd":"statusRaw","code":503})");
    oldApp.clear();

    const auto call = echoCall(1, "after restart");
    auto lines = linesFor(call);
    ASSERT_EQ(lines.size(), 4u) << connector_->stderrText();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), announcements);
    EXPECT_EQ(parseLine(lines[3]).at("id"), 1);
    EXPECT_EQ(echoed(lines[3]), "after restart");

    // The old app got the failing request and one probe, nothing more.
    auto oldSeen = oldApp.requests();
    ASSERT_EQ(oldSeen.size(), 2u);
    EXPECT_EQ(oldSeen[0].at("method"), "POST");
    EXPECT_EQ(base64Decoded(oldSeen[0]), call);
    EXPECT_EQ(oldSeen[1].at("target"), "/status");

    auto newSeen = newApp.requests();
    ASSERT_FALSE(newSeen.empty());
    EXPECT_EQ(newSeen[0].at("target"), "/status");
    const auto session = expectReplayThenResend(posts(newApp), 0, initializeRequest, call);
    EXPECT_EQ(newApp.cmd(R"({"cmd":"sessions"})")["sessions"], json::value(json::array{json::value(session)}));
    auto stream = waitForStream(newApp);
    ASSERT_FALSE(stream.is_null());
    EXPECT_EQ(headerOf(stream, "Mcp-Session-Id"), session);

    EXPECT_EQ(finish(), (std::vector<std::string>{"Connected to Velmorant on port 48620",
                                                       "server answered 404: session not found",
                                                       "reconnected after: " + sessionLost, "Bridge closed"}));
    EXPECT_TRUE(launch_->calls().empty());
}

// On Linux the kernel hands out source ports from a range that holds the
// candidate ports, so one of the connector's own connections may sit on a
// port that the app wants when it restarts. The app must be able to listen
// there all the same: while the connection is open, and in the minute of
// TIME_WAIT after the connector has closed it.
TEST_F(Recovery, TheConnectorsOwnConnectionsNeverKeepTheAppFromAPort) {
    StandIn app(48620);
    start();
    initialize(app);
    std::vector<unsigned short> ports;
    for (const auto& recorded : app.requests()) {
        const auto peer = std::string(recorded.at("peer").as_string());
        ports.push_back(static_cast<unsigned short>(std::stoi(peer.substr(peer.rfind(':') + 1))));
    }
    ASSERT_GE(ports.size(), 2u) << "the probe and the initialize at least";
    for (auto port : ports) {
        std::string why;
        EXPECT_TRUE(canListen(port, &why)) << "open connection from port " << port << ": " << why;
    }
    finish();
    EXPECT_TRUE(connector_->wait(10s)) << connector_->stderrText();
    for (auto port : ports) {
        std::string why;
        EXPECT_TRUE(canListen(port, &why)) << "closed connection from port " << port << ": " << why;
    }
}

TEST_F(Recovery, AppRestartedOnTheSamePortGetsAFreshSession) {
    // Event-stream answers: the replay's answer is a stream too, and it is
    // read through without reaching the client.
    StandIn app(48620, {"--mode", "sse"});
    start();
    initialize(app);
    ASSERT_EQ(app.restart(48620)["ok"], true);
    app.clear();

    const auto call = echoCall(2, "same port");
    auto lines = linesFor(call);
    ASSERT_EQ(lines.size(), 4u) << connector_->stderrText();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), announcements);
    EXPECT_EQ(echoed(lines[3]), "same port");

    auto sent = posts(app);
    ASSERT_FALSE(sent.empty());
    const auto oldSession = headerOf(sent[0], "Mcp-Session-Id");
    EXPECT_TRUE(oldSession);
    const auto session = expectReplayThenResend(sent, 1, initializeRequest, call);
    EXPECT_NE(session, oldSession.value_or(""));
    auto stream = waitForStream(app);
    ASSERT_FALSE(stream.is_null());
    EXPECT_EQ(headerOf(stream, "Mcp-Session-Id"), session);

    EXPECT_EQ(finish(), (std::vector<std::string>{"Connected to Velmorant on port 48620",
                                                       "server answered 404: session not found",
                                                       "reconnected after: " + sessionLost, "Bridge closed"}));
}

TEST_F(Recovery, FailedInitializeIsSentAgainWithoutReplayOrAnnouncements) {
    StandIn app(48620);
    start();
    initialize(app);
    const std::string reinitialize =
        R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e-again","version":"2"}}})";
    control(app, R"({"cmd":"refuse","code":404,"count":1,"body":"gone"})");
    app.clear();

    auto lines = linesFor(reinitialize);
    ASSERT_EQ(lines.size(), 1u) << connector_->stderrText();
    EXPECT_EQ(parseLine(lines[0]).at("id"), 5);
    EXPECT_TRUE(parseLine(lines[0]).as_object().contains("result"));

    // The refused "initialize", the same bytes again without a session, then
    // the ping with the session that the second answer opened. No
    // initialized notification from the connector.
    auto sent = posts(app);
    ASSERT_EQ(sent.size(), 3u);
    const auto oldSession = headerOf(sent[0], "Mcp-Session-Id");
    EXPECT_TRUE(oldSession);
    EXPECT_EQ(base64Decoded(sent[0]), reinitialize);
    EXPECT_EQ(base64Decoded(sent[1]), reinitialize);
    EXPECT_EQ(headerOf(sent[1], "Mcp-Session-Id"), std::nullopt);
    const auto session = headerOf(sent[2], "Mcp-Session-Id");
    ASSERT_TRUE(session);
    EXPECT_NE(session, oldSession);
    auto stream = waitForStream(app);
    ASSERT_FALSE(stream.is_null());
    EXPECT_EQ(headerOf(stream, "Mcp-Session-Id"), session);

    // A later recovery replays this newest "initialize".
    ASSERT_EQ(app.restart(48620)["ok"], true);
    app.clear();
    const auto ping = request(6, "ping");
    lines = linesFor(ping);
    ASSERT_EQ(lines.size(), 4u) << connector_->stderrText();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), announcements);
    expectReplayThenResend(posts(app), 1, reinitialize, ping);

    EXPECT_EQ(finish(),
              (std::vector<std::string>{"Connected to Velmorant on port 48620", "server answered 404: gone",
                                        "reconnected after: " + sessionLost, "server answered 404: session not found",
                                        "reconnected after: " + sessionLost, "Bridge closed"}));
}

TEST_F(Recovery, WithoutAStoredInitializeTheEndpointMovesButTheMessageFails) {
    // Apps without sessions, so that the client can work without ever
    // sending "initialize".
    StandIn oldApp(48620);
    StandIn newApp(48621);
    for (auto* app : {&oldApp, &newApp}) control(*app, R"({"cmd":"init","session":false})");
    start();
    ASSERT_EQ(linesFor(request(1, "tools/list")).size(), 1u);

    control(oldApp, R"({"cmd":"refuse","code":404,"count":1,"body":"gone"})");
    control(oldApp, R"({"cmd":"statusRaw","code":503})");
    oldApp.clear();
    newApp.clear();

    // The ping behind the failed message already goes to the new port.
    auto lines = linesFor(request(2, "tools/list"));
    ASSERT_EQ(lines.size(), 1u) << connector_->stderrText();
    EXPECT_EQ(parseLine(lines[0]), errorObject(2, sessionLost));

    auto sentToOld = posts(oldApp);
    ASSERT_EQ(sentToOld.size(), 1u);
    EXPECT_EQ(base64Decoded(sentToOld[0]), request(2, "tools/list"));
    auto newSeen = newApp.requests();
    ASSERT_EQ(newSeen.size(), 2u);
    EXPECT_EQ(newSeen[0].at("target"), "/status");
    EXPECT_EQ(base64Decoded(newSeen[1]), request(9999, "ping"));

    EXPECT_EQ(finish(), (std::vector<std::string>{"Connected to Velmorant on port 48620",
                                                       "server answered 404: gone", "Bridge closed"}));
    EXPECT_TRUE(launch_->calls().empty());
}

TEST_F(Recovery, FirstAnsweringAppNotRunningEndsTheRecoveryAtOnce) {
    StandIn app(48620);
    start();
    initialize(app);
    ASSERT_EQ(app.restart(48620)["ok"], true);
    control(app, R"({"cmd":"statusRaw","code":503})");
    StandIn signedOut(48621, {"--state", "signed_out"});
    StandIn running(48622);
    app.clear();

    // The ping behind it does not go out without a session: it first looks
    // for the app again, finds it signed out too, and gets the same text.
    connector_->writeLine(request(1, "tools/list"));
    EXPECT_EQ(parseLine(nextLine()), errorObject(1, sessionLost));
    connector_->writeLine(request(2, "ping"));
    EXPECT_EQ(parseLine(nextLine()), errorObject(2, sessionLost));

    auto sent = posts(app);
    ASSERT_EQ(sent.size(), 1u);
    // One scan per recovery, each ended by the first port that answered.
    auto probes = signedOut.requests();
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].at("target"), "/status");
    EXPECT_TRUE(running.requests().empty());

    EXPECT_EQ(finish(), (std::vector<std::string>{"Connected to Velmorant on port 48620",
                                                  "server answered 404: session not found", "Bridge closed"}));
    EXPECT_TRUE(launch_->calls().empty());
}

TEST_F(Recovery, RefusedOrBrokenReplayLeavesTheFirstFailureText) {
    StandIn app(48620);
    start();
    initialize(app);
    struct Case {
        const char* what;
        json::object replayAnswer;
        std::optional<std::string> sessionAfter;  // what the next message carries
    } cases[] = {
        {"request refused as malformed", {{"status", 400}, {"chunks", json::array{"bad request"}}}, {}},
        {"pairing token refused", {{"status", 401}, {"chunks", json::array{R"({"error":"invalid pairing token"})"}}}, {}},
        {"MCP turned off", {{"status", 403}}, {}},
        {"session refused", {{"status", 404}, {"chunks", json::array{"nope"}}}, {}},
        {"server error", {{"status", 500}, {"chunks", json::array{"boom"}}}, {}},
        {"body broken off after the head",
         {{"session", "kept-after-break"},
          {"headers", eventStream},
          {"chunks", json::array{"event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n\n"}},
          {"end", "abort"}},
         "kept-after-break"},
    };
    std::vector<std::string> expectedLog = {"Connected to Velmorant on port 48620"};
    for (const auto& c : cases) {
        app.clear();
        script(app, {{"status", 404}, {"chunks", json::array{"gone"}}});
        script(app, c.replayAnswer);
        auto lines = linesFor(request(1, "tools/list"));
        ASSERT_GE(lines.size(), 1u) << c.what << "; stderr: " << connector_->stderrText();
        EXPECT_EQ(parseLine(lines[0]), errorObject(1, sessionLost)) << c.what;

        auto sent = posts(app);
        ASSERT_GE(sent.size(), 3u) << c.what;
        EXPECT_EQ(base64Decoded(sent[1]), initializeRequest) << c.what;
        EXPECT_EQ(headerOf(sent[1], "Mcp-Session-Id"), std::nullopt) << c.what;
        expectedLog.push_back("server answered 404: gone");
        if (c.sessionAfter) {
            // The request, the replay and the ping, in the session the broken
            // replay named: no initialized notification and no event stream.
            EXPECT_EQ(lines.size(), 1u) << c.what;
            ASSERT_EQ(sent.size(), 3u) << c.what;
            EXPECT_EQ(headerOf(sent[2], "Mcp-Session-Id"), c.sessionAfter) << c.what;
            EXPECT_TRUE(recordsOf(app, "GET", "/mcp").empty()) << c.what;
        } else {
            // Without a session the ping does not go out bare: it opens a
            // fresh one first (replay, initialized, announcements) and goes
            // out in it.
            ASSERT_EQ(lines.size(), 4u) << c.what;
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), announcements) << c.what;
            ASSERT_EQ(sent.size(), 5u) << c.what;
            EXPECT_EQ(base64Decoded(sent[2]), initializeRequest) << c.what;
            EXPECT_TRUE(headerOf(sent[4], "Mcp-Session-Id").has_value()) << c.what;
            expectedLog.push_back("reconnected after: " + sessionLost);
        }
    }
    expectedLog.push_back("Bridge closed");
    EXPECT_EQ(finish(), expectedLog);
}

TEST_F(Recovery, ReplayWithNoAnswerInTimeLeavesTheFirstFailureText) {
    StandIn app(48620);
    start({{"VELMORANT_TEST_INACTIVITY_MS", "1000"}});
    initialize(app);
    // Status still answers; the MCP endpoint takes requests and never answers.
    control(app, R"({"cmd":"hang","what":"mcp"})");
    app.clear();

    connector_->writeLine(request(1, "tools/list"));
    auto answer = parseLine(connector_->readLine(30s));
    const auto error = forwardError();
    EXPECT_EQ(answer, errorObject(1, "Could not reach Velmorant: " + error));
    auto sent = posts(app);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(base64Decoded(sent.back()), initializeRequest);

    // The replay's own failure is not logged.
    EXPECT_EQ(finish(), (std::vector<std::string>{"Connected to Velmorant on port 48620",
                                                       "forward failed: " + error, "Bridge closed"}));
}

TEST_F(Recovery, ReplayWithoutSessionAnnouncesThenFails) {
    StandIn app(48620);
    start();
    initialize(app);
    ASSERT_EQ(app.restart(48620)["ok"], true);
    control(app, R"({"cmd":"init","session":false})");
    app.clear();

    auto lines = linesFor(request(1, "tools/list"));
    ASSERT_EQ(lines.size(), 4u) << connector_->stderrText();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), announcements);
    EXPECT_EQ(parseLine(lines[3]), errorObject(1, sessionLost));

    // The failed request, the replay, the initialized notification and the
    // ping, all but the first without a session id; the stream is open.
    auto sent = posts(app);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(base64Decoded(sent[1]), initializeRequest);
    EXPECT_EQ(base64Decoded(sent[2]), initializedNotification);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(headerOf(sent[i], "Mcp-Session-Id"), std::nullopt) << i;
    }
    auto stream = waitForStream(app);
    ASSERT_FALSE(stream.is_null());
    EXPECT_EQ(headerOf(stream, "Mcp-Session-Id"), std::nullopt);

    EXPECT_EQ(finish(), (std::vector<std::string>{"Connected to Velmorant on port 48620",
                                                       "server answered 404: session not found", "Bridge closed"}));
}

TEST_F(Recovery, InitializedNotificationOutcomeIsIgnored) {
    StandIn app(48620);
    start();
    initialize(app);
    struct Case {
        const char* what;
        json::object answer;
    } cases[] = {
        {"status 500", {{"status", 500}, {"chunks", json::array{"boom"}}}},
        {"connection broken after the head", {{"headers", jsonBody}, {"chunks", json::array{"{"}}, {"end", "abort"}}},
    };
    std::vector<std::string> expectedLog = {"Connected to Velmorant on port 48620"};
    int id = 0;
    for (const auto& c : cases) {
        ++id;
        const std::string session = "replayed-" + std::to_string(id);
        app.clear();
        script(app, {{"status", 404}, {"chunks", json::array{"gone"}}});
        script(app, {{"session", session},
                     {"headers", jsonBody},
                     {"chunks", json::array{R"({"jsonrpc":"2.0","id":0,"result":{}})"}}});
        script(app, c.answer);
        const auto call = echoCall(id, c.what);
        auto lines = linesFor(call);
        ASSERT_EQ(lines.size(), 4u) << c.what << "; stderr: " << connector_->stderrText();
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), announcements) << c.what;
        EXPECT_EQ(echoed(lines[3]), c.what);
        EXPECT_EQ(expectReplayThenResend(posts(app), 1, initializeRequest, call), session) << c.what;
        expectedLog.push_back("server answered 404: gone");
        expectedLog.push_back("reconnected after: " + sessionLost);
    }
    expectedLog.push_back("Bridge closed");
    EXPECT_EQ(finish(), expectedLog);
}

TEST_F(Recovery, ResendThatFailsAgainGetsTheSecondFailureTextWithoutASecondRecovery) {
    StandIn app(48620);
    start();
    initialize(app);
    app.clear();
    script(app, {{"status", 404}, {"chunks", json::array{"gone"}}});
    script(app, {{"session", "replayed"},
                 {"headers", jsonBody},
                 {"chunks", json::array{R"({"jsonrpc":"2.0","id":0,"result":{}})"}}});
    script(app, {{"status", 202}, {"length", "content-length"}});
    script(app, {{"headers", jsonBody}, {"chunks", json::array{R"({"jsonrpc":)"}}, {"end", "abort"}});

    auto lines = linesFor(request(1, "tools/list"));
    const auto error = forwardError();
    ASSERT_EQ(lines.size(), 4u) << connector_->stderrText();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), announcements);
    EXPECT_EQ(parseLine(lines[3]), errorObject(1, "Could not reach Velmorant: " + error));

    // One scan; the request, replay, notification, resend and the ping.
    EXPECT_EQ(recordsOf(app, "GET", "/status").size(), 1u);
    EXPECT_EQ(posts(app).size(), 5u);
    EXPECT_EQ(finish(),
              (std::vector<std::string>{"Connected to Velmorant on port 48620", "server answered 404: gone",
                                        "reconnected after: " + sessionLost, "forward failed: " + error,
                                        "Bridge closed"}));
    EXPECT_TRUE(launch_->calls().empty());
}

TEST_F(Recovery, AnAnswerThatBrokeOffKeepsItsLinesAndIsNotSentAgain) {
    StandIn app(48620);
    start();
    initialize(app);
    app.clear();
    const std::string progress =
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":1}})";
    script(app, {{"headers", eventStream},
                 {"chunks", json::array{"event: message\ndata: " + progress + "\n\n"}},
                 {"end", "abort"}});

    // The app had begun to answer and may have done the work: the call gets
    // its error, and the recovery still opens a session for the next message.
    const auto call = echoCall(1, "not twice");
    auto lines = linesFor(call);
    const auto error = forwardError();
    ASSERT_EQ(lines.size(), 5u) << connector_->stderrText();
    EXPECT_EQ(lines[0], progress);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4), announcements);
    EXPECT_EQ(parseLine(lines[4]), errorObject(1, "Could not reach Velmorant: " + error));
    const auto sent = posts(app);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(base64Decoded(sent[0]), call);
    expectReplayThenResend(sent, 1, initializeRequest, request(9999, "ping"));

    EXPECT_EQ(finish(), (std::vector<std::string>{"Connected to Velmorant on port 48620", "forward failed: " + error,
                                                  "Bridge closed"}));
}

TEST_F(Recovery, AppGoneForTheWholeWindowRelaunchesOnceThenFails) {
    struct Case {
        const char* what;
        std::string message;
        std::optional<json::value> errorId;  // the error object's id; none: nothing is written
    } cases[] = {
        {"request", request(1, "tools/list"), json::value(1)},
        {"request with a null id", R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", json::value(nullptr)},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})", std::nullopt},
    };
    for (const auto& c : cases) {
        StandIn app(48620);
        launch_ = std::make_unique<LaunchRecorder>();
        start();
        app.stop();

        connector_->writeLine(c.message);
        const auto log = finish();
        const auto error = forwardError();
        EXPECT_EQ(log, (std::vector<std::string>{"Connected to Velmorant on port 48620", "forward failed: " + error,
                                                 relaunching, "Bridge closed"}))
            << c.what;
        EXPECT_EQ(launch_->calls(), std::vector<std::vector<std::string>>{defaultLaunch}) << c.what;

        std::vector<json::value> written;
        while (auto line = connector_->readLine(10s)) written.push_back(parseLine(line));
        if (c.errorId) {
            EXPECT_EQ(written, std::vector<json::value>{errorObject(*c.errorId, "Could not reach Velmorant: " + error)})
                << c.what;
        } else {
            EXPECT_EQ(connector_->stdoutSoFar(), "") << c.what;
        }
    }
}

TEST_F(Recovery, RelaunchedAppIsFoundAndTheRequestSucceeds) {
    StandIn app(48620);
    // The launch command brings the app up on the fourth candidate port.
    launch_ = std::make_unique<LaunchRecorder>("--port 48623");
    start({}, "20");
    initialize(app);
    app.stop();

    auto lines = linesFor(echoCall(1, "relaunched"));
    const auto error = forwardError();
    ASSERT_EQ(lines.size(), 4u) << connector_->stderrText();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), announcements);
    EXPECT_EQ(echoed(lines[3]), "relaunched");

    EXPECT_EQ(finish(),
              (std::vector<std::string>{"Connected to Velmorant on port 48620", "forward failed: " + error, relaunching,
                                        "reconnected after: Could not reach Velmorant: " + error, "Bridge closed"}));
    EXPECT_EQ(launch_->calls(), std::vector<std::vector<std::string>>{defaultLaunch});
}

// The app quits, the recovery's window runs out, the app comes back: the
// next message must not go out without a session (the app would refuse it
// with 400 forever), but open a fresh one first. Both with the candidate
// ports and with an override port, where the recovery looks alone.
TEST_F(Recovery, AfterAFailedRecoveryTheNextMessageOpensAFreshSession) {
    struct Case {
        const char* what;
        unsigned short port;
        Env env;
    } cases[] = {
        {"candidate ports", 48620, {}},
        {"override port", 50000, {{"VELMORANT_MCP_PORT", "50000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        launch_ = std::make_unique<LaunchRecorder>();
        StandIn app(c.port);
        // Something on the last candidate port that is not the app shows
        // whether a recovery scans the candidate ports.
        StandIn last(48629);
        control(last, R"({"cmd":"statusRaw","code":503})");
        start(c.env, "0.5");
        initialize(app);
        EXPECT_EQ(echoed(linesFor(echoCall(1, "before")).at(0)), "before");

        app.stop();
        connector_->writeLine(echoCall(2, "while away"));
        const auto refused = next();
        EXPECT_EQ(refused, errorObject(2, "Could not reach Velmorant: Connection refused"));

        ASSERT_EQ(app.start(c.port)["ok"], true);
        app.clear();
        auto lines = linesFor(echoCall(3, "back"));
        ASSERT_EQ(lines.size(), 4u) << connector_->stderrText();
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), announcements);
        EXPECT_EQ(echoed(lines[3]), "back");
        expectReplayThenResend(posts(app), 0, initializeRequest, echoCall(3, "back"));
        if (c.env.empty()) {
            // The failed recovery scanned every candidate port.
            EXPECT_FALSE(last.requests().empty());
        } else {
            EXPECT_TRUE(last.requests().empty()) << "a recovery with an override port scanned the candidate ports";
        }
        const auto log = finish();
        EXPECT_EQ(log.back(), "Bridge closed");
        EXPECT_EQ(std::count(log.begin(), log.end(), "reconnected after: Could not reach Velmorant: Connection refused"),
                  1);
        connector_.reset();
    }
}

// How often a message reaches the app for each way its delivery can fail,
// and what the log says: at most twice, and a second time never silently.
TEST_F(Recovery, DeliveriesPerFailureKind) {
    StandIn app(48620);
    start({{"VELMORANT_TEST_INACTIVITY_MS", "1000"}});
    initialize(app);
    struct Case {
        const char* what;
        json::object answer;
        int deliveries;
        bool answered;           // the client gets the app's answer (else an error object)
        std::string logLine;     // the line the failure logs
    } cases[] = {
        {"404: the session is lost", {{"status", 404}, {"chunks", json::array{"gone"}}}, 2, true,
         "server answered 404: gone"},
        {"read, then closed without an answer", {{"raw", ""}}, 2, true,
         "forward failed: the app closed the connection before its answer was complete"},
        {"no head within the inactivity limit", {{"raw", ""}, {"end", "hang"}}, 2, true,
         "forward failed: the app did not answer in time"},
        {"a head cut short", {{"raw", "HTTP/1.1 2"}}, 2, true,
         "forward failed: the app closed the connection before its answer was complete"},
        {"an answer begun, then broken",
         {{"headers", eventStream}, {"chunks", json::array{"data: {\"n\":1}\n\n"}}, {"end", "abort"}}, 1, false,
         "forward failed: the app closed the connection before its answer was complete"},
    };
    int id = 0;
    std::size_t secondDeliveries = 0;
    const auto countOf = [this](const std::string& prefix) {
        const auto lines = logLines(*connector_);
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); }));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script(app, c.answer);
        app.clear();
        const auto call = echoCall(++id, c.what);
        const auto lines = linesFor(call);
        ASSERT_FALSE(lines.empty()) << connector_->stderrText();
        if (c.answered) {
            EXPECT_EQ(echoed(lines.back()), c.what);
        } else {
            EXPECT_EQ(parseLine(lines.back()).at("error").at("code"), -32000);
        }
        const auto sent = posts(app);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const auto& r) { return base64Decoded(r) == call; }),
                  c.deliveries);
        EXPECT_TRUE(connector_->waitForStderr(c.logLine)) << connector_->stderrText();
        // A second delivery is always announced in the log, and only then.
        secondDeliveries += static_cast<std::size_t>(c.deliveries - 1);
        EXPECT_TRUE(eventually([&] { return countOf("reconnected after: ") >= secondDeliveries; }))
            << connector_->stderrText();
        EXPECT_EQ(countOf("reconnected after: "), secondDeliveries) << connector_->stderrText();
    }
    finish();
}

}  // namespace
}  // namespace velmorant::test
