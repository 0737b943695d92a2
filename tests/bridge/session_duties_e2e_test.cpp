// The duties of an MCP HTTP client towards the app's session, end to end:
// the protocol version header, the DELETE that closes the session at the end
// of input, the standalone stream kept up (retry, Last-Event-ID, back-off),
// and POST event streams taken up again after they ended early.
//
// Delays are bounded from below only, from the stand-in's own clock: a
// request's arrival against the end of the answer before it.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <deque>
#include <iostream>
#include <set>
#include <thread>
#include <tuple>

#include "support/connector.hpp"
#include "support/launch_recorder.hpp"
#include "support/standin.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;

const std::string connected = "Connected to Velmorant on port 48620";
const std::string versionHeader = "MCP-Protocol-Version";
const std::string noResult = "Velmorant ended its answer without a result";
const json::array eventStream = headerList({{"Content-Type", "text/event-stream"}});

// The stand-in notes the end of an answer just after writing it, so the
// connector may see that end a moment before the note is taken.
constexpr std::int64_t skewMs = 25;

std::string note(const std::string& data) {
    return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")" + data + "\"}}";
}

// Bytes for a scripted answer that JSON text cannot carry (not UTF-8).
std::string base64(const std::string& bytes) {
    std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
    out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

std::int64_t ms(const json::value& recorded, const char* field) { return recorded.at(field).to_number<std::int64_t>(); }

// How long after `before`'s answer was over `after` arrived.
std::int64_t gap(const json::value& before, const json::value& after) { return ms(after, "atMs") - ms(before, "endMs"); }

// The version headers of a recorded request, however many there are.
std::vector<std::string> versionsOf(const json::value& recorded) {
    std::vector<std::string> values;
    for (const auto& pair : recorded.at("headers").as_array()) {
        const auto& nv = pair.as_array();
        if (nv[0].as_string() == versionHeader) values.emplace_back(nv[1].as_string());
    }
    return values;
}

std::string describe(const json::value& recorded) {
    return std::string(recorded.at("method").as_string()) + " " + std::string(recorded.at("target").as_string()) + " " +
           json::serialize(recorded.at("headers"));
}

class SessionDuties : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(awaitPortsFree(&why)) << "the candidate ports must be free for this test: " << why;
        app_ = std::make_unique<StandIn>(48620);
    }

    void TearDown() override {
        connector_.reset();
        app_.reset();
        awaitPortsFree();
    }

    void launch(Env env = {}) {
        env.emplace_back("VELMORANT_TEST_LAUNCH_COMMAND", launch_.command());
        env.emplace_back("VELMORANT_TEST_LAUNCH_WINDOW", "0.3");
        early_.clear();
        connector_ = startConnector(std::move(env));
    }

    // Starts the connector and sends "initialize"; returns its answer. Lines
    // that come out ahead of it are kept for nextLine().
    json::value start(Env env = {}) {
        launch(std::move(env));
        connector_->writeLine(initializeRequest);
        while (auto line = connector_->readLine()) {
            auto value = parseLine(line);
            if (value.is_object() && value.as_object().contains("id") && value.at("id") == 0) return value;
            early_.push_back(*line);
        }
        ADD_FAILURE() << "no answer to initialize; stderr: " << connector_->stderrText();
        return nullptr;
    }

    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 10s) {
        if (!early_.empty()) {
            auto line = early_.front();
            early_.pop_front();
            return line;
        }
        return connector_->readLine(timeout);
    }

    // The client's lines up to and with the answer to request `id`.
    std::vector<std::string> linesUntilAnswer(int id, std::chrono::milliseconds timeout = 30s) {
        std::vector<std::string> lines;
        while (auto line = nextLine(timeout)) {
            lines.push_back(*line);
            auto value = parseLine(line);
            if (value.is_object() && value.as_object().contains("id") && value.at("id") == id &&
                !value.as_object().contains("method"))
                return lines;
        }
        ADD_FAILURE() << "no answer to request " << id << "; stderr: " << connector_->stderrText();
        return lines;
    }

    // The lines the client gets for one message, up to the answer of a ping
    // sent behind it (which shows that nothing else came).
    // Requests go out side by side, so a request's own answer is awaited
    // before the ping goes out behind it.
    std::vector<std::string> linesFor(const std::string& message) {
        connector_->writeLine(message);
        std::vector<std::string> lines;
        boost::system::error_code ec;
        const auto parsed = json::parse(message, ec);
        if (!ec && parsed.is_object() && parsed.as_object().contains("method") && parsed.as_object().contains("id") &&
            parsed.at("id").is_int64())
            lines = linesUntilAnswer(static_cast<int>(parsed.at("id").as_int64()));
        auto rest = linesBeforePing();
        lines.insert(lines.end(), rest.begin(), rest.end());
        return lines;
    }

    std::vector<std::string> linesBeforePing() {
        return linesAheadOfPing(*connector_, [this] { return nextLine(); });
    }

    // Every /mcp request of that method (all of them for an empty one), oldest first.
    std::vector<json::value> recorded(const std::string& method = {}) {
        std::vector<json::value> result;
        for (const auto& r : app_->requests()) {
            if (r.at("target") == "/mcp" && (method.empty() || r.at("method").as_string() == method)) result.push_back(r);
        }
        return result;
    }

    // Waits until `count` standalone GETs (those without Last-Event-ID are
    // the stream's first opens, the rest reopens) have arrived and, for all
    // but the last, their answers are over.
    std::vector<json::value> awaitGets(std::size_t count, std::chrono::milliseconds timeout = 20s) {
        std::vector<json::value> gets;
        const bool arrived = eventually(
            [&] {
                gets = recorded("GET");
                if (gets.size() < count) return false;
                for (std::size_t i = 0; i + 1 < count; ++i)
                    if (gets[i].at("endMs").is_null()) return false;
                return true;
            },
            timeout);
        EXPECT_TRUE(arrived) << "expected " << count << " GET /mcp, the app saw " << gets.size()
                             << "; stderr: " << connector_->stderrText();
        return gets;
    }

    void awaitOpenStream() {
        ASSERT_TRUE(eventually([&] { return app_->cmd(R"({"cmd":"stats"})").at("streams") == 1; }))
            << "the event stream is not open; stderr: " << connector_->stderrText();
    }

    std::int64_t mostStreamsAtOnce() { return app_->cmd(R"({"cmd":"stats"})").at("maxStreams").to_number<std::int64_t>(); }

    void ok(json::object command) { ASSERT_EQ(app_->cmd(command)["ok"], true) << json::serialize(command); }

    // The session the app handed out last ("standin-<n>-<hex>", n counting up).
    std::string session() {
        std::string newest;
        long most = -1;
        const auto reply = app_->cmd(R"({"cmd":"sessions"})");
        for (const auto& id : reply.at("sessions").as_array()) {
            const std::string text(id.as_string());
            const long n = std::stol(text.substr(text.find('-') + 1));
            if (n > most) std::tie(most, newest) = std::pair(n, text);
        }
        return newest;
    }

    // Closes the input and waits for the exit, which must be status 0 after
    // "Bridge closed". Returns how long the exit took.
    std::chrono::milliseconds closeInput(std::chrono::milliseconds bound = 10s) {
        const auto began = std::chrono::steady_clock::now();
        connector_->closeStdin();
        auto status = connector_->wait(bound);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_TRUE(status) << "still running " << bound.count() << " ms after the end of input; stderr: "
                            << connector_->stderrText();
        if (!status) return took;
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
        EXPECT_TRUE(connector_->waitForStderr("Bridge closed", 5s)) << connector_->stderrText();
        return took;
    }

    LaunchRecorder launch_;
    std::unique_ptr<StandIn> app_;
    std::unique_ptr<Subprocess> connector_;
    std::deque<std::string> early_;
};

// ---------------------------------------------------------------------------
// The standalone stream stays up

TEST_F(SessionDuties, StreamReopensNoEarlierThanTheAppsRetryWithTheLastEventId) {
    ok({{"cmd", "scriptGet"},
        {"headers", eventStream},
        {"chunks", json::array{"id: ev-1\ndata: " + note("one") + "\n\n",
                               "id: ev-2\nretry: 1500\ndata: " + note("two") + "\n\n"}}});
    ASSERT_TRUE(start().is_object());
    EXPECT_EQ(nextLine(), note("one"));
    EXPECT_EQ(nextLine(), note("two"));

    // 1.5 s, not the 1 s back-off: the app's retry counts.
    auto gets = awaitGets(2);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(headerOf(gets[0], "Last-Event-ID"), std::nullopt);
    EXPECT_EQ(headerOf(gets[1], "Last-Event-ID"), "ev-2");
    EXPECT_EQ(headerOf(gets[1], "Mcp-Session-Id"), session());
    EXPECT_EQ(headerOf(gets[1], "Accept"), "text/event-stream");
    EXPECT_GE(gap(gets[0], gets[1]), 1500 - skewMs);
    EXPECT_LT(gap(gets[0], gets[1]), 1500 + 3000) << "the app's retry, not a longer wait";
    std::cout << "reopened " << gap(gets[0], gets[1]) << " ms after the end (retry 1500)\n";

    // The reopened stream carries the app's messages; when the app ends it
    // too, the newest id and retry count.
    awaitOpenStream();
    ASSERT_EQ(app_->push(note("three")), 1u);
    EXPECT_EQ(nextLine(), note("three"));
    ok({{"cmd", "push"}, {"data", note("four")}, {"id", "ev-4"}, {"retry", 300}});
    EXPECT_EQ(nextLine(), note("four"));
    EXPECT_EQ(app_->cmd(R"({"cmd":"closeStreams"})").at("streams"), 1);
    gets = awaitGets(3);
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(headerOf(gets[2], "Last-Event-ID"), "ev-4");
    EXPECT_GE(gap(gets[1], gets[2]), 300 - skewMs);
    awaitOpenStream();
    ASSERT_EQ(app_->push(note("five")), 1u);
    EXPECT_EQ(nextLine(), note("five"));

    EXPECT_EQ(mostStreamsAtOnce(), 1);
    EXPECT_EQ(logLines(*connector_), std::vector<std::string>{connected});
}

// Without a retry from the app: 1 s after the first end, 2 s after a reopen
// that broke off, and back to 1 s once an open has succeeded again.
TEST_F(SessionDuties, StreamBackOffDoublesFromOneSecondUntilAnOpenSucceeds) {
    const json::object ends{{"cmd", "scriptGet"}, {"headers", eventStream}, {"chunks", json::array{"data: " + note("brief") + "\n\n"}}};
    ok(ends);
    ok({{"cmd", "scriptGet"}, {"drop", true}});
    ok(ends);
    ASSERT_TRUE(start().is_object());

    auto gets = awaitGets(4, 30s);
    ASSERT_EQ(gets.size(), 4u);
    EXPECT_GE(gap(gets[0], gets[1]), 1000 - skewMs) << "after the first end";
    EXPECT_GE(gap(gets[1], gets[2]), 2000 - skewMs) << "after the reopen broke off";
    EXPECT_GE(gap(gets[2], gets[3]), 1000 - skewMs) << "after a successful reopen ended";
    // Upper bounds, generous: the back-off starts afresh after a good open
    // (1 s, where a back-off that went on doubling would wait 4 s).
    EXPECT_LT(gap(gets[0], gets[1]), 1000 + 1500) << "after the first end";
    EXPECT_LT(gap(gets[2], gets[3]), 1000 + 1500) << "after a successful reopen ended";
    std::cout << "reopen gaps: " << gap(gets[0], gets[1]) << ", " << gap(gets[1], gets[2]) << ", "
              << gap(gets[2], gets[3]) << " ms (expected about 1000, 2000, 1000)\n";
    for (const auto& get : gets) {
        EXPECT_EQ(headerOf(get, "Last-Event-ID"), std::nullopt) << "the app gave no event id";
        EXPECT_EQ(headerOf(get, "Mcp-Session-Id"), session());
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(nextLine(), note("brief"));
    awaitOpenStream();
    EXPECT_EQ(mostStreamsAtOnce(), 1);
}

// The back-off stops growing at its last step. The test build shortens the
// steps (200 ms doubling up to 400 ms) so that the cap shows in seconds.
TEST_F(SessionDuties, StreamBackOffStopsGrowingAtItsCap) {
    ok({{"cmd", "scriptGet"}, {"headers", eventStream}, {"chunks", json::array{"data: " + note("brief") + "\n\n"}}});
    for (int i = 0; i < 5; ++i) ok({{"cmd", "scriptGet"}, {"drop", true}});
    ASSERT_TRUE(start({{"VELMORANT_TEST_REOPEN_MS", "200,400"}}).is_object());
    auto gets = awaitGets(7, 30s);
    ASSERT_EQ(gets.size(), 7u);
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < gets.size(); ++i) gaps.push_back(gap(gets[i - 1], gets[i]));
    std::cout << "reopen gaps with a 200 ms first step and a 400 ms cap: " << ::testing::PrintToString(gaps) << "\n";
    EXPECT_GE(gaps[0], 200 - skewMs);
    for (std::size_t i = 1; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], 400 - skewMs) << "gap " << i;
        // Uncapped, the last ones would be 1.6, 3.2 and 6.4 s.
        EXPECT_LT(gaps[i], 400 + 1100) << "gap " << i;
    }
    awaitOpenStream();
    EXPECT_EQ(mostStreamsAtOnce(), 1);
}

// A server error is a passing fault: the stream is reopened as after a break.
// A refusal (405, any other 4xx, a 404 for a lost session) or an answer that
// is no stream ends it for the session.
TEST_F(SessionDuties, StreamIsReopenedAfterAServerErrorAndNotAfterARefusal) {
    const struct {
        unsigned status;
        bool reopened;
    } cases[] = {{500, true}, {503, true}, {405, false}, {404, false}, {400, false}, {204, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("the reopen answered " + std::to_string(c.status));
        app_->clear();
        ok({{"cmd", "scriptGet"}, {"headers", eventStream}, {"chunks", json::array{"retry: 100\ndata: " + note("bye") + "\n\n"}}});
        ok({{"cmd", "scriptGet"}, {"status", c.status}, {"length", "content-length"}, {"chunks", json::array{c.status == 204 ? "" : "no"}}});
        ASSERT_TRUE(start().is_object());
        EXPECT_EQ(nextLine(), note("bye"));
        if (c.reopened) {
            // After the app's retry, as after a break; the stream then works.
            auto gets = awaitGets(3);
            ASSERT_EQ(gets.size(), 3u);
            EXPECT_GE(gap(gets[1], gets[2]), 100 - skewMs);
            awaitOpenStream();
            ASSERT_EQ(app_->push(note("back")), 1u);
            EXPECT_EQ(nextLine(), note("back"));
        } else {
            auto gets = awaitGets(2);
            ASSERT_EQ(gets.size(), 2u);
            // Far longer than the app's retry and than the first back-off: a
            // reopen would have come by now.
            std::this_thread::sleep_for(2500ms);
        }
        EXPECT_EQ(linesFor(request(1, "tools/list")).size(), 1u);
        EXPECT_EQ(recorded("GET").size(), c.reopened ? 3u : 2u);
        EXPECT_EQ(logLines(*connector_), std::vector<std::string>{connected});
        connector_->kill();
        connector_->wait(5s);
    }
}

// Whatever the app asks for, the stream is reopened no sooner than 100 ms
// after it ended (an app that closes it at once cannot make the connector
// spin) and no later than a minute, even for a number too large for any
// clock.
TEST_F(SessionDuties, StreamRetryIsHeldBetweenTheFloorAndTheCeiling) {
    for (const char* retry : {"0", "50", "9223372036855"}) {
        ok({{"cmd", "scriptGet"}, {"headers", eventStream},
            {"chunks", json::array{"retry: " + std::string(retry) + "\ndata: " + note(retry) + "\n\n"}}});
    }
    ASSERT_TRUE(start().is_object());
    auto gets = awaitGets(3);
    ASSERT_EQ(gets.size(), 3u);
    std::cout << "reopen gaps for retry 0 and 50: " << gap(gets[0], gets[1]) << ", " << gap(gets[1], gets[2])
              << " ms\n";
    EXPECT_GE(gap(gets[0], gets[1]), 100 - skewMs) << "retry: 0";
    EXPECT_GE(gap(gets[1], gets[2]), 100 - skewMs) << "retry: 50";
    for (const char* retry : {"0", "50", "9223372036855"}) EXPECT_EQ(nextLine(), note(retry));

    // The third stream ended with a retry beyond any clock: held at a minute,
    // so no reopen comes in the next seconds, and the connector goes on.
    ASSERT_TRUE(eventually([&] { return !recorded("GET").back().at("endMs").is_null(); }));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(recorded("GET").size(), 3u);
    EXPECT_EQ(linesFor(request(1, "tools/list")).size(), 1u);
    EXPECT_EQ(logLines(*connector_), std::vector<std::string>{connected});
}

// An event id is everything after "id:" and one optional blank, and goes
// back byte for byte: blanks at either end, inner tabs, bytes that are not
// UTF-8.
TEST_F(SessionDuties, StreamSendsTheLastEventIdBackByteForByte) {
    const struct {
        std::string field;  // the line the app sends
        std::string id;     // the id it names
    } cases[] = {
        {"id: ev-1", "ev-1"},
        {"id:  ev 2 \t", " ev 2 \t"},
        {"id:\xc3\xa9t\xc3\xa9 \xff:3", "\xc3\xa9t\xc3\xa9 \xff:3"},
        {"id:   ", "  "},
    };
    for (const auto& c : cases) {
        ok({{"cmd", "scriptGet"}, {"headers", eventStream},
            {"chunksB64", json::array{base64(c.field + "\nretry: 100\ndata: " + note("x") + "\n\n")}}});
    }
    ASSERT_TRUE(start().is_object());
    auto gets = awaitGets(std::size(cases) + 1);
    ASSERT_EQ(gets.size(), std::size(cases) + 1);
    EXPECT_EQ(rawHeaderOf(gets[0], "Last-Event-ID"), std::nullopt);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(::testing::PrintToString(cases[i].field));
        // What follows the colon on the wire: the one blank the connector
        // puts there, then the id.
        EXPECT_EQ(rawHeaderOf(gets[i + 1], "Last-Event-ID"), " " + cases[i].id);
    }
}

// ---------------------------------------------------------------------------
// The protocol version header

TEST_F(SessionDuties, VersionHeaderGoesOnEveryRequestAfterInitializeAndNeverOnIt) {
    // The app's answer decides, not what the client asked for.
    ok({{"cmd", "init"}, {"protocolVersion", "2025-03-26"}});
    ok({{"cmd", "mode"}, {"mode", "sse"}});
    auto initialized = start({{"VELMORANT_MCP_TOKEN", "s3cret"}});
    ASSERT_TRUE(initialized.is_object());
    ASSERT_EQ(initialized.at("result").at("protocolVersion"), "2025-03-26");
    awaitGets(1);

    connector_->writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(linesFor(request(1, "tools/list")).size(), 1u);
    // A request of the app's answered by the client goes out as a POST too.
    connector_->writeLine(request(2, "tools/call", R"({"name":"ask","arguments":{}})"));
    auto question = parseLine(nextLine());
    ASSERT_TRUE(question.is_object()) << connector_->stderrText();
    connector_->writeLine(R"({"jsonrpc":"2.0","id":)" + json::serialize(question.at("id")) +
                          R"(,"result":{"action":"accept","content":{"name":"Ada"}}})");
    EXPECT_EQ(linesUntilAnswer(2).size(), 1u);
    closeInput();

    auto all = recorded();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(base64Decoded(all[0]), initializeRequest);
    EXPECT_EQ(versionsOf(all[0]), std::vector<std::string>{}) << "initialize carries no version";
    std::set<std::string> methods;
    for (std::size_t i = 1; i < all.size(); ++i) {
        methods.insert(std::string(all[i].at("method").as_string()));
        EXPECT_EQ(versionsOf(all[i]), std::vector<std::string>{"2025-03-26"}) << describe(all[i]);
    }
    EXPECT_EQ(methods, (std::set<std::string>{"POST", "GET", "DELETE"}));
}

TEST_F(SessionDuties, VersionHeaderFollowsTheReplayedInitializeAfterARecovery) {
    ok({{"cmd", "init"}, {"protocolVersion", "2025-03-26"}});
    ASSERT_TRUE(start().is_object());
    awaitGets(1);

    // The app restarts, forgetting the session, and now speaks another version.
    ASSERT_EQ(app_->restart(48620)["ok"], true);
    ok({{"cmd", "init"}, {"protocolVersion", "2024-11-05"}});
    app_->clear();
    auto lines = linesFor(request(1, "tools/list"));
    // Answered once (the app's own stream may add lines around it).
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                const auto message = parseLine(line);
                                return message.is_object() && message.as_object().contains("id") &&
                                       message.at("id") == 1;
                            }),
              1)
        << connector_->stderrText();
    awaitGets(1);

    // The POST that met the 404 (and anything else of the old session) has
    // the old version, the replayed initialize none, the new session the new one.
    const auto fresh = session();
    std::set<std::string> ofFreshSession;
    int replays = 0;
    for (const auto& r : recorded()) {
        const auto sessionId = headerOf(r, "Mcp-Session-Id");
        if (!sessionId) {
            EXPECT_EQ(base64Decoded(r), initializeRequest) << describe(r);
            EXPECT_EQ(versionsOf(r), std::vector<std::string>{}) << "the replayed initialize carries no version";
            ++replays;
        } else if (*sessionId == fresh) {
            ofFreshSession.insert(std::string(r.at("method").as_string()));
            EXPECT_EQ(versionsOf(r), std::vector<std::string>{"2024-11-05"}) << describe(r);
        } else {
            EXPECT_EQ(versionsOf(r), std::vector<std::string>{"2025-03-26"}) << describe(r);
        }
    }
    EXPECT_EQ(replays, 1);
    EXPECT_EQ(ofFreshSession, (std::set<std::string>{"POST", "GET"}));
}

// ---------------------------------------------------------------------------
// Closing the session at the end of input

TEST_F(SessionDuties, EndOfInputDeletesTheSessionAfterTheWorkInHand) {
    const struct {
        const char* what;
        json::value answer;  // the app's answer to the DELETE
        std::string token;
    } cases[] = {
        {"answered 200", "session", ""},
        {"answered 405, with a token", 405, "s3cret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ok({{"cmd", "delete"}, {"answer", c.answer}});
        ok({{"cmd", "token"}, {"token", c.token}});
        app_->clear();
        Env env;
        if (!c.token.empty()) env.emplace_back("VELMORANT_MCP_TOKEN", c.token);
        ASSERT_TRUE(start(env).is_object());
        awaitGets(1);
        const auto id = session();

        // A call in flight and a line behind it are handled before the DELETE.
        connector_->writeLine(request(1, "tools/call", R"({"name":"slow","arguments":{"ms":400}})"));
        connector_->writeLine(request(2, "ping"));
        const auto took = closeInput();
        std::cout << c.what << ": exit " << took.count() << " ms after the end of input (with a 400 ms call in flight)\n";
        // The call's 400 ms, then a DELETE waited for 200 ms at most.
        EXPECT_LT(took, 400ms + 2s);

        // Both go out at once; the ping's answer comes first.
        std::vector<json::value> answers;
        while (auto line = nextLine(2s)) answers.push_back(parseLine(line));
        ASSERT_EQ(answers.size(), 2u) << connector_->stdoutSoFar();
        EXPECT_EQ(answers[0].at("id"), 2);
        EXPECT_EQ(answers[1].at("id"), 1);
        EXPECT_EQ(answers[1].at("result").at("content").at(0).at("text"), "slept 400 ms");

        auto all = recorded();
        ASSERT_FALSE(all.empty());
        const auto& last = all.back();
        EXPECT_EQ(last.at("method"), "DELETE") << describe(last);
        EXPECT_EQ(recorded("DELETE").size(), 1u);
        EXPECT_EQ(headerOf(last, "Mcp-Session-Id"), id);
        EXPECT_EQ(versionsOf(last), std::vector<std::string>{"2025-06-18"});
        EXPECT_EQ(headerOf(last, "Authorization"),
                  c.token.empty() ? std::nullopt : std::optional<std::string>("Bearer " + c.token));
        EXPECT_EQ(base64Decoded(last), "");
        EXPECT_EQ(logLines(*connector_), (std::vector<std::string>{connected, "Bridge closed"}));
    }
}

TEST_F(SessionDuties, ADeleteTheAppNeverAnswersHoldsTheExitOnlyBriefly) {
    ok({{"cmd", "delete"}, {"answer", "hang"}});
    ASSERT_TRUE(start().is_object());
    awaitGets(1);
    const auto took = closeInput(5s);
    std::cout << "no answer to the DELETE: exit " << took.count() << " ms after the end of input\n";
    RecordProperty("shutdown_unanswered_delete_ms", std::to_string(took.count()));
    // The DELETE is waited for 200 ms at most; the margin is for a busy machine.
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(eventually([&] { return recorded("DELETE").size() == 1; }, 5s)) << "no DELETE reached the app";
    EXPECT_EQ(logLines(*connector_), (std::vector<std::string>{connected, "Bridge closed"}));
}

TEST_F(SessionDuties, ShutdownTimeWithAnAnsweredDelete) {
    ASSERT_TRUE(start().is_object());
    awaitGets(1);
    awaitOpenStream();
    const auto took = closeInput(5s);
    std::cout << "DELETE answered 200: exit " << took.count() << " ms after the end of input\n";
    RecordProperty("shutdown_answered_delete_ms", std::to_string(took.count()));
    EXPECT_LT(took, 2s);
    EXPECT_EQ(recorded("DELETE").size(), 1u);
}

TEST_F(SessionDuties, NoDeleteWithoutASession) {
    const struct {
        const char* what;
        Env env;
        bool initialize = true;
        std::optional<json::object> setup;  // for the stand-in before the start
        bool loseSession = false;           // restart the app and let the recovery fail
    } cases[] = {
        {"input ends before any line", {}, false, std::nullopt, false},
        {"diagnostic mode", {{"VELMORANT_MCP_DIAG", "1"}}, false, std::nullopt, false},
        {"an app without sessions", {}, true, json::object{{"cmd", "init"}, {"session", false}}, false},
        {"the session lost and not recovered", {}, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ok({{"cmd", "init"}, {"reset", true}});
        if (c.setup) ok(*c.setup);
        app_->clear();
        if (c.initialize) {
            ASSERT_TRUE(start(c.env).is_object());
        } else if (c.env.empty()) {
            launch(c.env);
            ASSERT_TRUE(connector_->waitForStderr("Connected to Velmorant", 10s)) << connector_->stderrText();
        } else {
            launch(c.env);  // the diagnostic mode reports and ends on its own
            ASSERT_TRUE(connector_->wait(10s)) << connector_->stderrText();
        }
        if (c.loseSession) {
            awaitGets(1);
            ASSERT_EQ(app_->restart(48620)["ok"], true);
            ok({{"cmd", "init"}, {"refuse", 500}, {"body", "not now"}});
            auto lines = linesFor(request(1, "tools/list"));
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(parseLine(lines.back()).as_object().contains("error")) << lines.back();
        }
        connector_->closeStdin();
        auto status = connector_->wait(10s);
        ASSERT_TRUE(status) << connector_->stderrText();
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
        EXPECT_EQ(recorded("DELETE").size(), 0u);
    }
}

// ---------------------------------------------------------------------------
// A POST's event stream taken up again

TEST_F(SessionDuties, PostStreamEndedEarlyIsResumedWithTheLastEventId) {
    ok({{"cmd", "mode"}, {"mode", "sse"}});
    ASSERT_TRUE(start().is_object());
    awaitGets(1);
    const struct {
        const char* what;
        std::string args;
        int breaks;
        std::int64_t atLeastMs;  // between the end and the resume
    } cases[] = {
        {"broken off, no retry", R"({"breaks":1,"end":"abort"})", 1, 1000},
        {"ended, retry 700", R"({"breaks":1,"retryMs":700})", 1, 700},
        {"ended twice, retry 200", R"({"breaks":2,"retryMs":200})", 2, 200},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        const std::string token = "p" + std::to_string(id);
        app_->clear();
        connector_->writeLine(request(id, "tools/call",
                                      R"({"name":"resumable","arguments":)" + c.args +
                                          R"(,"_meta":{"progressToken":")" + token + R"("}})"));
        auto lines = linesUntilAnswer(id);
        ASSERT_EQ(lines.size(), std::size_t(c.breaks) + 1) << connector_->stderrText();
        for (int step = 1; step <= c.breaks; ++step) {
            auto progress = parseLine(lines[std::size_t(step - 1)]);
            EXPECT_EQ(progress.at("method"), "notifications/progress");
            EXPECT_EQ(progress.at("params").at("progress"), step);
            EXPECT_EQ(progress.at("params").at("progressToken").as_string(), token);
        }
        auto answer = parseLine(lines.back());
        EXPECT_EQ(answer.at("result").at("content").at(0).at("text").as_string(),
                  "resumed after " + std::to_string(c.breaks) + " parts");

        auto all = recorded();
        ASSERT_EQ(all.size(), std::size_t(c.breaks) + 1);
        EXPECT_EQ(all[0].at("method"), "POST");
        const std::string stream = "resume-" + std::to_string(id);
        for (int k = 1; k <= c.breaks; ++k) {
            const auto& get = all[std::size_t(k)];
            EXPECT_EQ(get.at("method"), "GET");
            EXPECT_EQ(headerOf(get, "Last-Event-ID"), stream + "-" + std::to_string(k));
            EXPECT_EQ(headerOf(get, "Accept"), "text/event-stream");
            EXPECT_EQ(headerOf(get, "Mcp-Session-Id"), session());
            EXPECT_EQ(versionsOf(get), std::vector<std::string>{"2025-06-18"});
            EXPECT_GE(gap(all[std::size_t(k - 1)], get), c.atLeastMs - skewMs);
        }
    }
    EXPECT_EQ(mostStreamsAtOnce(), 1);
}

TEST_F(SessionDuties, PostStreamThatKeepsEndingGetsTheNoResultErrorAfterAFewResumes) {
    ok({{"cmd", "mode"}, {"mode", "sse"}});
    ASSERT_TRUE(start().is_object());
    awaitGets(1);
    app_->clear();
    connector_->writeLine(request(1, "tools/call", R"({"name":"resumable","arguments":{"breaks":100,"retryMs":50}})"));
    auto lines = linesUntilAnswer(1, 60s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(parseLine(lines.back()),
              json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")" + noResult + "\"}}"));
    auto resumes = recorded("GET");
    std::cout << "gave up after " << resumes.size() << " resumes\n";
    EXPECT_GE(resumes.size(), 1u);
    EXPECT_LE(resumes.size(), 3u) << "taken up three times at most";
    EXPECT_EQ(lines.size(), resumes.size() + 2) << "one progress report per part, then the error";

    // A stream that ends early without any event id cannot be taken up.
    app_->clear();
    ok({{"cmd", "script"}, {"headers", eventStream}, {"chunks", json::array{"data: " + note("partial") + "\n\n"}}});
    connector_->writeLine(request(2, "tools/list"));
    lines = linesUntilAnswer(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], note("partial"));
    EXPECT_EQ(parseLine(lines[1]).at("error").at("message").as_string(), noResult);
    EXPECT_TRUE(linesBeforePing().empty());
    EXPECT_EQ(recorded("GET").size(), 0u);
}

}  // namespace
}  // namespace velmorant::test
