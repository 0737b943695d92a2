// Faults end to end: an app that goes silent or breaks connections half way,
// huge messages both ways, a client that stops reading, hostile input lines
// and a standard input that fails. The connector must neither lose a message
// nor go down, and must end the way its exit statuses say.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/descriptors.hpp"
#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;

const std::string progress =
    R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":1}})";

std::string base64(std::string_view bytes) {
    std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
    out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

// For two huge texts: equal, or where they first differ (gtest would print
// both whole).
std::string compareHuge(std::string_view got, std::string_view expected) {
    if (got == expected) return "equal";
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at byte " + std::to_string(at);
}

// A text of varied UTF-8 (one, two, three and four bytes a character) that
// needs no escaping in JSON, exactly `size` bytes long.
std::string variedText(std::size_t size) {
    const std::string_view pattern = "plain ascii 0123456789 é ▸ 😀 <>&'=+/ ";
    std::string text;
    text.reserve(size);
    while (text.size() + pattern.size() <= size) text.append(pattern);
    text.append(size - text.size(), 'x');
    return text;
}

// A JSON-RPC answer of exactly `size` bytes, with escapes in its text.
std::string hugeAnswer(std::size_t size, int id) {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"blob":")";
    const std::string tail = R"("}})";
    const std::string_view pattern = R"(text é ▸ 😀 \"quoted\" back\\slash \/ \n \u2028 )";
    std::string body = head;
    body.reserve(size);
    while (body.size() + pattern.size() + tail.size() <= size) body.append(pattern);
    body.append(size - tail.size() - body.size(), 'x');
    return body + tail;
}

// The bytes cut in pieces of `piece` bytes, base64 each, for a script's
// "chunksB64" (pieces may split a UTF-8 character; the app sends bytes).
json::array piecesB64(std::string_view bytes, std::size_t piece) {
    json::array pieces;
    for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.push_back(json::string(base64(bytes.substr(at, piece))));
    return pieces;
}

// The connector run by a shell command line, with the clean environment of
// startConnector(); "$0" in `command` is the connector's path.
std::unique_ptr<Subprocess> shellConnector(const std::string& shell, const std::string& command, Env env = {}) {
    SpawnOptions options;
    options.args = {"-c", command, paths::connectorTest};
    options.env = std::move(env);
    options.unsetEnv = connectorVariables;
    return std::make_unique<Subprocess>(shell, std::move(options));
}

// Listens on ports of 127.0.0.1 and accepts every connection, then never
// answers (silent) or sends the head of a status answer and part of its body
// and stops there (stalled). Keeps the connections open and notes when each
// one came.
class DeafApp {
public:
    enum class Kind { silent, stalled };
    struct Arrival {
        unsigned short port;
        Clock::time_point at;
    };

    DeafApp(const std::vector<std::pair<unsigned short, Kind>>& ports) {
        for (const auto& [port, kind] : ports) {
            const int fd = makeSocket(AF_INET, SOCK_STREAM, true);
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
                throw std::runtime_error("cannot listen on port " + std::to_string(port));
            listeners_.push_back({fd, port, kind});
        }
        thread_ = std::thread([this] { run(); });
    }
    ~DeafApp() {
        quit_ = true;
        thread_.join();
        for (const auto& listener : listeners_) ::close(listener.fd);
        for (const int fd : accepted_) ::close(fd);
    }

    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    struct Listener {
        int fd;
        unsigned short port;
        Kind kind;
    };

    void run() {
        while (!quit_) {
            std::vector<pollfd> waiting;
            for (const auto& listener : listeners_) waiting.push_back({listener.fd, POLLIN, 0});
            if (::poll(waiting.data(), waiting.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                if (!(waiting[i].revents & POLLIN)) continue;
                const int fd = acceptConnection(listeners_[i].fd);
                if (fd < 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    arrivals_.push_back({listeners_[i].port, Clock::now()});
                }
                if (listeners_[i].kind == Kind::stalled) {
                    const std::string_view part =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"app\":";
                    (void)!::write(fd, part.data(), part.size());
                }
                accepted_.push_back(fd);
            }
        }
    }

    std::vector<Listener> listeners_;
    std::vector<int> accepted_;
    std::atomic<bool> quit_{false};
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

class Faults : public ConnectorTest {
protected:
    // The stand-in on the first candidate port, the connector found it, and
    // the client's "initialize" answered.
    void startAndInitialize(Env env = {}) {
        startApp();
        connect(std::move(env), "1.5");
        auto answer = initialize();
        ASSERT_TRUE(answer.is_object() && answer.as_object().contains("result")) << connector_->stderrText();
    }

    std::vector<std::string> linesFor(const std::string& message) {
        return ConnectorTest::linesFor(message, 120s);
    }
};

TEST_F(Faults, PortsThatAcceptAndNeverAnswerAreGivenUpOnOneByOne) {
    // Every candidate port takes the connection; half of them never say a
    // word, the others stop in the middle of the status body.
    std::vector<std::pair<unsigned short, DeafApp::Kind>> ports;
    for (unsigned short port = firstCandidatePort; port <= lastCandidatePort; ++port)
        ports.emplace_back(port, port % 2 ? DeafApp::Kind::stalled : DeafApp::Kind::silent);
    struct Case {
        const char* what;
        Env env;
        int status;
        std::string log;
    } cases[] = {
        {"discovery", {}, 1, "Velmorant isn't running."},
        {"diagnostic", {{"VELMORANT_MCP_DIAG", "1"}}, 0, "diag: no Velmorant MCP server answering on ports 48620-48629"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeafApp deaf(ports);
        auto connector = startConnector(c.env);
        auto status = connector->wait(120s);
        ASSERT_TRUE(status) << "the connector is still waiting; stderr: " << connector->stderrText();
        EXPECT_TRUE(status->exitedWith(c.status)) << status->describe();
        // The exit can be seen before the last line of stderr has been read.
        EXPECT_TRUE(connector->waitForStderr(c.log, 10s)) << connector->stderrText();
        auto lines = logLines(*connector);
        // The diagnostic names the connector's version first.
        if (c.status == 0 && !lines.empty() && lines[0].starts_with("diag: velmorant-mcp ")) lines.erase(lines.begin());
        ASSERT_EQ(lines.size(), 1u) << connector->stderrText();
        EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];

        // One scan over all ten ports, in order: each probe gave up, and did
        // not give up at once (it has a second; half of it is plenty of
        // room for a busy machine).
        const auto arrivals = deaf.arrivals();
        ASSERT_EQ(arrivals.size(), ports.size());
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            EXPECT_EQ(arrivals[i].port, ports[i].first);
            if (i > 0) {
                EXPECT_GE(arrivals[i].at - arrivals[i - 1].at, 500ms) << "probe of port " << arrivals[i - 1].port;
            }
        }
    }
}

TEST_F(Faults, AnAnswerThatGoesSilentForTheInactivityLimitFailsAndIsNotSentAgain) {
    startAndInitialize({{"VELMORANT_TEST_INACTIVITY_MS", "1500"}});
    struct Case {
        const char* what;
        json::object answer;
        std::vector<std::string> before;  // lines the client gets before the failure
    } cases[] = {
        {"event stream silent after a line",
         {{"headers", eventStream}, {"chunks", json::array{"event: message\ndata: " + progress + "\n\n"}}, {"end", "hang"}},
         {progress}},
        {"JSON body silent half way",
         {{"headers", jsonBody},
          {"length", "content-length"},
          {"contentLength", 200},
          {"chunks", json::array{R"({"jsonrpc":"2.0","id":1,"res)"}},
          {"end", "hang"}},
         {}},
        {"head only", {{"headers", jsonBody}, {"end", "hang"}}, {}},
    };
    // Each answer had begun (a head below 400 came), so the app may have done
    // the work: the call gets its error and is not sent again, and the
    // recovery opens a fresh session for what comes next.
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.answer);
        app_->clear();
        auto lines = linesFor(echoCall(++id, "only once"));
        std::vector<std::string> expected = c.before;
        expected.insert(expected.end(), announcements.begin(), announcements.end());
        ASSERT_EQ(lines.size(), expected.size() + 1) << connector_->stderrText();
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
        EXPECT_EQ(parseLine(lines.back()),
                  errorObject(id, "Could not reach Velmorant: the app did not answer in time"));
        const auto calls = posts();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [&](const auto& r) { return base64Decoded(r) == echoCall(id, "only once"); }),
                  1);
    }
    // Connected, then one failure for each case.
    const auto log = waitForLog(4);
    EXPECT_EQ(log, (std::vector<std::string>{"Connected to Velmorant on port 48620",
                                             "forward failed: the app did not answer in time",
                                             "forward failed: the app did not answer in time",
                                             "forward failed: the app did not answer in time"}));

    // The limit is on silence, not on the length of a call: one that keeps
    // reporting progress runs well past it.
    control({{"cmd", "mode"}, {"mode", "sse"}});
    auto lines = linesFor(request(10, "tools/call", R"({"name":"slow","arguments":{"ms":4000,"steps":20}})"));
    ASSERT_EQ(lines.size(), 21u) << connector_->stderrText();
    EXPECT_EQ(parseLine(lines.back()).at("id"), 10);
    auto expectedLog = log;
    expectedLog.push_back("Bridge closed");
    EXPECT_EQ(finish(), expectedLog);
}

// A request whose answer fails before its head is whole may have reached the
// app and been acted on: the HTTP client never sends it again on its own.
// (Here no recovery can resend it either: the client never sent
// "initialize", so there is nothing to replay, and the message fails.) The
// request goes on a kept-alive connection, where a resend would be tempting.
TEST_F(Faults, ARequestWhoseAnswerHeadFailsReachesTheAppOnce) {
    startApp();
    control(R"({"cmd":"init","session":false})");
    connect({{"VELMORANT_TEST_INACTIVITY_MS", "1500"}});
    const struct {
        const char* what;
        json::object answer;
    } cases[] = {
        {"no head within the inactivity limit", {{"raw", ""}, {"end", "hang"}}},
        {"a status line cut short", {{"raw", "HTTP/1.1 200 O"}, {"end", "abort"}}},
        {"a head cut short", {{"raw", "HTTP/1.1 200 OK\r\nContent-Type: applic"}, {"end", "abort"}}},
    };
    std::vector<std::string> failures;
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(linesFor(request(++id, "tools/list")).size(), 1u) << connector_->stderrText();
        script(c.answer);
        const auto failing = request(++id, "tools/list");
        auto lines = linesFor(failing);
        ASSERT_EQ(lines.size(), 1u) << connector_->stderrText();
        const auto answer = parseLine(lines[0]);
        ASSERT_TRUE(answer.is_object() && answer.as_object().contains("error")) << lines[0];
        EXPECT_EQ(answer.at("id"), id);
        failures.emplace_back(answer.at("error").at("message").as_string());

        std::vector<json::value> sent;
        for (const auto& recorded : posts())
            if (base64Decoded(recorded) == failing) sent.push_back(recorded);
        ASSERT_EQ(sent.size(), 1u) << "sent again";
        const auto all = posts();
        const auto warmUp = std::find_if(all.begin(), all.end(), [&](const json::value& recorded) {
            return base64Decoded(recorded) == request(id - 1, "tools/list");
        });
        ASSERT_NE(warmUp, all.end());
        EXPECT_EQ(sent[0].at("conn"), warmUp->at("conn")) << "not on a kept-alive connection";
    }
    // Each failure is the transport's, as logged.
    std::vector<std::string> expected;
    for (const auto& line : finish())
        if (line.starts_with("forward failed: "))
            expected.push_back("Could not reach Velmorant: " + line.substr(std::string("forward failed: ").size()));
    EXPECT_EQ(failures, expected);
}

// An answer that left bytes behind on its connection (a stray empty line,
// bytes beyond its length, a body on a 204) must not make the next request on
// that connection fail: such a connection is closed, never reused, so the
// next message goes out cleanly, without a recovery.
TEST_F(Faults, AConnectionThatLeftBytesBehindIsNeverReused) {
    startAndInitialize();
    const auto answerTo = [](int id, std::string_view extra) {
        const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body + std::string(extra);
    };
    struct Case {
        const char* what;
        std::string message;
        std::string raw;
        std::vector<std::string> lines;
    } cases[] = {
        {"a stray empty line", request(1, "tools/list"), answerTo(1, "\r\n"), {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
        {"bytes beyond the length", request(2, "tools/list"), answerTo(2, "{\"x\":1}"),
         {R"({"jsonrpc":"2.0","id":2,"result":{}})"}},
        {"a body on a 204", R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
         "HTTP/1.1 204 No Content\r\n\r\n{\"x\":1}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stand-in keeps that connection open after the bytes.
        script({{"raw", c.raw}, {"end", "hang"}});
        EXPECT_EQ(linesFor(c.message), c.lines) << connector_->stderrText();
    }
    // No request failed, so nothing was recovered.
    EXPECT_EQ(finish(), (std::vector<std::string>{connectedTo(48620), "Bridge closed"}));
}

TEST_F(Faults, ConnectionsBrokenHalfWayLoseNothingAndSendNoPartialLine) {
    startAndInitialize();
    struct Case {
        const char* what;
        json::object answer;
        std::vector<std::string> before;
    } cases[] = {
        {"JSON body with a length",
         {{"headers", jsonBody},
          {"length", "content-length"},
          {"contentLength", 500},
          {"chunks", json::array{R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"te)"}},
          {"end", "abort"}},
         {}},
        {"chunked JSON body",
         {{"headers", jsonBody}, {"chunks", json::array{R"({"jsonrpc":"2.0",)", R"("id":1,"res)"}}, {"end", "abort"}},
         {}},
        {"event stream in the middle of a line",
         {{"headers", eventStream},
          {"chunks", json::array{"data: " + progress + "\n\n", R"(data: {"jsonrpc":"2.0","id":1,"resu)"}},
          {"end", "abort"}},
         {progress}},
    };
    // Every line the client gets is whole; the call, begun by the app, gets
    // its error rather than a second delivery.
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.answer);
        auto lines = linesFor(echoCall(++id, "whole"));
        std::vector<std::string> expected = c.before;
        expected.insert(expected.end(), announcements.begin(), announcements.end());
        ASSERT_EQ(lines.size(), expected.size() + 1) << connector_->stderrText();
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
        EXPECT_EQ(parseLine(lines.back()),
                  errorObject(id, "Could not reach Velmorant: the app closed the connection before its answer was "
                                  "complete"));
    }
    finish();
}

TEST_F(Faults, TheAppsOwnStreamBrokenInALineEndsSilently) {
    startApp();
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"kept"}})";
    control({{"cmd", "scriptGet"},
             {"headers", eventStream},
             {"chunks", json::array{"data: " + note + "\n\n", R"(data: {"jsonrpc":"2.0","method":"notif)"}},
             {"end", "abort"}});
    connect();
    connector_->writeLine(initializeRequest);
    std::vector<std::string> lines;
    while (lines.size() < 2) {
        auto line = connector_->readLine(30s);
        ASSERT_TRUE(line) << connector_->stderrText();
        lines.push_back(*line);
    }
    // The stream's line and the answer to "initialize", in either order.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), note), 1) << lines[0] << "\n" << lines[1];
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(linesFor(request(i, "tools/list")).size(), 1u);
    }
    EXPECT_EQ(finish(), (std::vector<std::string>{connectedTo(48620), "Bridge closed"}));
}

TEST_F(Faults, InterimAnswersAreSkippedForTheFinalOne) {
    // HTTP lets a server send 1xx answers ahead of the final one (100
    // Continue, 102 Processing, 103 Early Hints); the final one is the answer.
    startAndInitialize();
    const struct {
        const char* what;
        json::array interim;
    } cases[] = {
        {"100", {100}},
        {"102 twice", {102, 102}},
        {"103 with a Link header", {103}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"result":{"final":true}})";
        script({{"interim", c.interim}, {"headers", jsonBody}, {"length", "content-length"}, {"chunks", json::array{answer}}});
        connector_->writeLine(request(id, "tools/list"));
        EXPECT_EQ(connector_->readLine(20s), answer);
    }
    // Still in step: the next request gets its own answer.
    connector_->writeLine(request(9, "ping"));
    EXPECT_EQ(parseLine(connector_->readLine(20s)), json::parse(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
    finish();
}

TEST_F(Faults, HugeAnswersAreRelayedByteForByte) {
    startAndInitialize();
    const std::string body = hugeAnswer(64 * MiB, 5);
    struct Case {
        const char* what;
        json::object answer;
    } cases[] = {
        {"64 MiB JSON body",
         {{"headers", jsonBody}, {"length", "content-length"}, {"chunksB64", piecesB64(body, MiB)}}},
        {"64 MiB event-stream line",
         {{"headers", eventStream}, {"chunksB64", piecesB64("event: message\ndata: " + body + "\r\n\r\n", MiB + 7)}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        script(std::move(c.answer));
        auto lines = linesFor(request(5, "tools/list"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(compareHuge(lines[0], body), "equal");
    }
    finish();
}

TEST_F(Faults, AHugeClientLineReachesTheAppIntact) {
    startAndInitialize();
    const std::string text = variedText(64 * MiB);
    const std::string call = echoCall(7, text);
    ASSERT_GT(call.size(), 64 * MiB);
    auto lines = linesFor(call);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(compareHuge(echoed(lines[0]), text), "equal");

    const auto sent = posts(/*bodies=*/false);
    ASSERT_GE(sent.size(), 3u);
    const auto& recorded = sent[sent.size() - 2];  // the ping comes behind it
    EXPECT_EQ(recorded.at("bodySize"), call.size());
    EXPECT_EQ(recorded.at("bodyFnv1a").as_string(), fnv1a(call));
    finish();
}

TEST_F(Faults, AClientThatStopsReadingNeitherStopsTheRelayNorTheProcess) {
    startApp();
    // The client reads the first line, then closes its end of the pipe.
    auto connector = shellConnector("/bin/bash", R"("$0" | head -n 1 >/dev/null; exit "${PIPESTATUS[0]}")",
                                    {{"VELMORANT_TEST_LAUNCH_COMMAND", launch_->command()}});
    connector->writeLine(initializeRequest);
    const int messages = 200;
    for (int i = 1; i <= messages; ++i) {
        if (i % 50 == 0) {
            connector->writeLine(request(i, "tools/call", R"({"name":"big","arguments":{"bytes":4000000}})"));
        } else {
            connector->writeLine(request(i, "ping"));
        }
    }
    finish(*connector);
    EXPECT_EQ(posts(false).size(), 1u + messages);
    EXPECT_EQ(logLines(*connector),
              (std::vector<std::string>{"Connected to Velmorant on port 48620", "Bridge closed"}));
}

TEST_F(Faults, HostileLinesAreForwardedUnchanged) {
    startAndInitialize();
    const std::string deepId = std::string(10000, '[') + "1" + std::string(10000, ']');
    struct Case {
        const char* what;
        std::string line;
        bool answered;  // a line comes back: only a line with an id gets one
    } cases[] = {
        {"not JSON", "hello, app", false},
        {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"}])", false},
        {"bytes that are not UTF-8", "\xff\xfe\xfd\x80", false},
        {"overlong and surrogate bytes in a string", "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"\xc0\xaf\xed\xa0\x80\"}",
         false},
        {"a NUL byte in a string", std::string(R"({"jsonrpc":"2.0","id":4,"method":"a)") + '\0' + R"(b"})", false},
        {"a byte order mark", "\xef\xbb\xbf{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}", false},
        {"a million open brackets", std::string(1000000, '['), false},
        {"an id nested ten thousand deep", R"({"jsonrpc":"2.0","id":)" + deepId + R"(,"method":"ping"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_->clear();
        auto lines = linesFor(c.line);
        const auto sent = posts();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(base64Decoded(sent[0]), c.line);
        ASSERT_EQ(lines.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_NE(lines[0].find("\"id\":" + deepId), std::string::npos) << "the id comes back unchanged";
        }
    }
    finish();
}

// A read error on standard input, as opposed to its end, ends the process
// with status 2 and the error on a last log line.
void expectInputFailure(Subprocess& connector, std::vector<std::string> log, const std::string& error) {
    auto status = connector.wait(60s);
    ASSERT_TRUE(status) << "the connector did not end; stderr: " << connector.stderrText();
    EXPECT_TRUE(status->exitedWith(2)) << status->describe();
    log.push_back("standard input failed: " + error);
    EXPECT_EQ(logLines(connector), log);
}

TEST_F(Faults, AStandardInputThatFailsEndsTheProcessWithAMessage) {
    startApp();
    const Env env{{"VELMORANT_TEST_LAUNCH_COMMAND", launch_->command()}};

    // A directory opens, but reading it fails.
    auto fromDirectory = startConnector(env, withStdinFrom("/"));
    expectInputFailure(*fromDirectory, {connectedTo(48620)}, "Is a directory");
    EXPECT_EQ(fromDirectory->stdoutSoFar(), "");

    // A socket that the other side resets, after a first message went through.
    const int listener = makeSocket(AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = makeSocket(AF_INET, SOCK_STREAM);  // the connector's stdin
    const int on = 1;  // its port may be a candidate port: keep it reusable for the next test's app
    ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int ours = acceptConnection(listener);
    ::close(listener);
    auto fromSocket = startConnector(env, withStdinFrom(client));
    ::close(client);
    const std::string ping = request(1, "ping") + "\n";
    ASSERT_EQ(::write(ours, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    auto answer = parseLine(fromSocket->readLine(30s));
    ASSERT_TRUE(answer.is_object() && answer.at("id") == 1) << fromSocket->stderrText();
    linger reset{1, 0};
    ::setsockopt(ours, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(ours);
    // (The ping went without a session.)
    expectInputFailure(*fromSocket, {connectedTo(48620), "server answered 400: missing session"},
                       "Connection reset by peer");
}

// Started with descriptor 0 not open at all: the connector must not take a
// descriptor it opens later (a socket) for its input.
TEST_F(Faults, AStandardInputThatIsNotOpenEndsTheProcessWithAMessage) {
    startApp();
    connect({}, "0.3", withStdin(StdinFrom::closed));
    auto status = connector_->wait(60s);
    ASSERT_TRUE(status) << "the connector did not end; stderr: " << connector_->stderrText();
    EXPECT_TRUE(status->exitedWith(2)) << status->describe() << "; stderr: " << connector_->stderrText();
    const auto log = logLines(*connector_);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with("standard input failed: ")) << connector_->stderrText();
    EXPECT_EQ(connector_->stdoutSoFar(), "");
    EXPECT_TRUE(posts().empty());
}

// A child that writes what a sanitizer writes when it finds a fault.
void runAChildThatReports() {
    SpawnOptions options;
    options.args = {"-c", "echo '==7==ERROR: AddressSanitizer: heap-buffer-overflow' >&2"};
    Subprocess child("/bin/sh", options);
    child.wait(10s);
}

// In a sanitized build, the harness turns a report in a child's stderr into
// a failure of the test that ran it.
TEST(SanitizerHarness, AReportInAChildFailsTheTest) {
    if (!sanitizerReport("==1==ERROR: AddressSanitizer: heap-use-after-free")) {
        GTEST_SKIP() << "not a sanitized build";
    }
    EXPECT_NONFATAL_FAILURE(runAChildThatReports(), "sanitizer report from child");
}

}  // namespace
}  // namespace velmorant::test
