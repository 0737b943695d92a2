// The startup roads of the real binary against the stand-in app: diagnostic
// mode, discovery, the override port, launching, and the first lines.
#include <fcntl.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/descriptors.hpp"
#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

// runToEnd closes stdin so that the connector sees end of input and exits. If it does not end
// within the timeout, the failure is recorded along with its standard error.
class Startup : public ConnectorTest {
protected:
    // Runs the connector with stdin closed at once; returns its exit status.
    ExitStatus runToEnd(Subprocess& connector, std::chrono::milliseconds timeout = 20s) {
        connector.closeStdin();
        auto status = connector.wait(timeout);
        EXPECT_TRUE(status) << "the connector did not end; stderr: " << connector.stderrText();
        return status.value_or(ExitStatus{true, 0});
    }
};

TEST_F(Startup, DiagnosticReportsTheFirstAnsweringPortWithoutVersion) {
    // The app answers only on 48621, reports signed out, and omits its version.
    StandIn app(48621, {"--no-version", "--state", "signed_out"});
    // DIAG being set, even to an empty value, selects diagnostic mode. The expected result is two
    // log lines, a version dash for the missing version, nothing on standard output, and exit 0.
    auto connector = startConnector({{"VELMORANT_MCP_DIAG", ""}, {"VELMORANT_MCP_PORT", "48621"}});
    auto status = connector->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0));
    const auto log = logLines(*connector);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with("diag: velmorant-mcp ")) << log[0];
    EXPECT_EQ(log[1], "diag: server on port 48621, state = signed_out, version = -");
    EXPECT_EQ(connector->stdoutSoFar(), "");
}

TEST_F(Startup, DiagnosticWithNoServerNamesTheRange) {
    // With no app on any of the ten ports 48620 to 48629, diagnostic mode still exits 0 and names
    // the range. Any value of DIAG works, and the 15 s bound leaves room to probe every port.
    auto connector = startConnector({{"VELMORANT_MCP_DIAG", "anything"}});
    auto status = connector->wait(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0));
    EXPECT_EQ(logLines(*connector).back(), "diag: no Velmorant MCP server answering on ports 48620-48629");
    EXPECT_EQ(logLines(*connector).size(), 2u);
}

TEST_F(Startup, DiscoveryConnectsAndEndsCleanlyAtEndOfInput) {
    // The app on 48620 gives a different app name, so discovery must pass over it and connect to
    // 48621. No launch happens, and the loop below checks that only status probes reached the
    // chosen app.
    StandIn other(48620, {"--app", "someone-else"});
    StandIn app(48621);
    LaunchRecorder launch;
    auto connector = startConnector({{"VELMORANT_TEST_LAUNCH_COMMAND", launch.command()}});
    EXPECT_TRUE(runToEnd(*connector).exitedWith(0));
    EXPECT_EQ(logLines(*connector), (std::vector<std::string>{"Connected to Velmorant on port 48621", "Bridge closed"}));
    EXPECT_EQ(connector->stdoutSoFar(), "");
    EXPECT_TRUE(launch.calls().empty());
    // Nothing is sent to the app before the first client line.
    for (const auto& recorded : app.requests()) {
        EXPECT_EQ(recorded.at("target"), "/status");
    }
}

TEST_F(Startup, DiscoveryEndsTheProcessForASignedOutOrTurnedOffApp) {
    struct Case {
        std::string state, message;
    } cases[] = {
        {"signed_out", "Velmorant is signed out — sign in, then reconnect."},
        {"", "The MCP server is turned off in Velmorant (Settings ▸ Agents). Turn it on, then reconnect."},
        {"Running", "The MCP server is turned off in Velmorant (Settings ▸ Agents). Turn it on, then reconnect."},
    };
    // The first port's app is signed out, has an empty state, or has "Running", which the expected
    // texts show is not taken as on. The process must end with exit 1 and one line, and never
    // reach the running app on 48622.
    for (const auto& c : cases) {
        StandIn first(48620, {"--state", c.state});
        StandIn running(48622);
        auto connector = startConnector();
        auto status = connector->wait(10s);
        ASSERT_TRUE(status) << c.state;
        EXPECT_TRUE(status->exitedWith(1)) << status->describe();
        EXPECT_EQ(logLines(*connector), std::vector<std::string>{c.message});
        EXPECT_EQ(connector->stdoutSoFar(), "");
    }
}

TEST_F(Startup, NoAppWithoutAutoLaunchGivesUpAfterThreeSecondsWithoutLaunching) {
    LaunchRecorder launch;
    // "true" is not taken as turning auto-launch on. The connector gives up after about three
    // seconds with exit 1, and never launches, even though a 60 s launch window is set.
    auto connector = startConnector({{"VELMORANT_TEST_LAUNCH_COMMAND", launch.command()},
                                     {"VELMORANT_MCP_AUTOLAUNCH", "true"},
                                     {"VELMORANT_TEST_LAUNCH_WINDOW", "60"}});
    const auto started = std::chrono::steady_clock::now();
    auto status = connector->wait(20s);
    ASSERT_TRUE(status);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_GE(took, 2900ms);
    EXPECT_EQ(logLines(*connector),
              std::vector<std::string>{
                  "Velmorant isn't running. Open Velmorant, then reconnect this MCP server (in Claude Code: /mcp → "
                  "velmorant → reconnect). Startup never launches the app; set VELMORANT_MCP_AUTOLAUNCH=1 in the "
                  "connector env to restore auto-launch."});
    EXPECT_TRUE(launch.calls().empty());
}

TEST_F(Startup, AutoLaunchStartsTheAppOnceAndWaitsForIt) {
    // The launch command brings the app up on the third candidate port.
    LaunchRecorder launch("--port 48622");
    auto connector = startConnector(
        {{"VELMORANT_TEST_LAUNCH_COMMAND", launch.command()}, {"VELMORANT_MCP_AUTOLAUNCH", "1"}});
    // Nothing yet answers anywhere, so the launch command is what brings the app up on 48622.
    connector->writeLine(initializeRequest);  // written while startup waits: not lost
    auto answer = parseLine(connector->readLine(20s));
    ASSERT_TRUE(answer.is_object()) << connector->stderrText();
    EXPECT_EQ(answer.at("id"), 0);
    EXPECT_TRUE(runToEnd(*connector).exitedWith(0));
    EXPECT_EQ(logLines(*connector),
              (std::vector<std::string>{"Velmorant not reachable — launching the app…",
                                        "Connected to Velmorant on port 48622", "Bridge closed"}));
    // Exactly one launch, with the default arguments, since no app path is set.
    ASSERT_EQ(launch.calls().size(), 1u);
    EXPECT_EQ(launch.calls()[0], (std::vector<std::string>{"-g", "-b", "orvexa.Quillmarsh"}));
}

TEST_F(Startup, AutoLaunchGivesUpWhenTheWindowEnds) {
    LaunchRecorder launch;
    // A 1.5 s window with no app coming up gives one launch, then the not-running message and exit
    // 1.
    auto connector = startConnector({{"VELMORANT_TEST_LAUNCH_COMMAND", launch.command()},
                                     {"VELMORANT_MCP_AUTOLAUNCH", "1"},
                                     {"VELMORANT_TEST_LAUNCH_WINDOW", "1.5"}});
    auto status = connector->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    const auto lines = logLines(*connector);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Velmorant not reachable — launching the app…");
    EXPECT_EQ(lines[1].rfind("Velmorant isn't running.", 0), 0u);
    EXPECT_EQ(launch.calls().size(), 1u);
}

// Paths with spaces, quotes, command substitution, backquotes, a leading dash and a newline must
// reach the launch command as one unchanged argument. A file `nope` existing afterwards would show
// that a shell ran part of one.
TEST_F(Startup, LaunchOpensTheAppPathWhenItExistsAsOneArgument) {
    const std::string odd = "/tmp/velmorant app 'quoted' $(touch nope) -x";
    std::filesystem::create_directories(odd);
    // Relative to the working directory, which the connector shares; no shell
    // may see it either: not its quotes, backquotes, globs, pipes or breaks.
    const std::string dashed = "-velmorant \"double\" `touch nope` ; * | \\ $HOME\nline two.app";
    std::filesystem::create_directories(dashed);
    struct Case {
        std::string path;
        std::vector<std::string> args;
    } cases[] = {
        {odd, {"-g", odd}},
        {dashed, {"-g", dashed}},
        {"/tmp/velmorant-no-such-app", {"-g", "-b", "orvexa.Quillmarsh"}},
        {"", {"-g", "-b", "orvexa.Quillmarsh"}},
    };
    // A missing path and an empty one both fall back to the default arguments. The 0.2 s window
    // keeps each run short, and only the recorded launch arguments are checked.
    for (const auto& c : cases) {
        LaunchRecorder launch;
        auto connector = startConnector({{"VELMORANT_TEST_LAUNCH_COMMAND", launch.command()},
                                         {"VELMORANT_MCP_AUTOLAUNCH", "1"},
                                         {"VELMORANT_APP_PATH", c.path},
                                         {"VELMORANT_TEST_LAUNCH_WINDOW", "0.2"}});
        ASSERT_TRUE(connector->wait(20s));
        ASSERT_EQ(launch.calls().size(), 1u);
        EXPECT_EQ(launch.calls()[0], c.args);
    }
    std::filesystem::remove_all(odd);
    std::filesystem::remove_all(dashed);
    EXPECT_FALSE(std::filesystem::exists("nope"));
}

TEST_F(Startup, OverridePortIsUsedWhateverTheAppSays) {
    // Each of these means port 48700, where a signed-out app answers.
    StandIn app(48700, {"--state", "signed_out"});
    // A plus sign and leading zeros are accepted. The override port is used even though the app
    // there reports signed out, and the initialize request still gets an answer.
    for (const std::string value : {"48700", "+48700", "0048700"}) {
        auto connector = startConnector({{"VELMORANT_MCP_PORT", value}});
        connector->writeLine(initializeRequest);
        auto answer = parseLine(connector->readLine(10s));
        ASSERT_TRUE(answer.is_object()) << value << ": " << connector->stderrText();
        EXPECT_TRUE(runToEnd(*connector).exitedWith(0));
        EXPECT_EQ(logLines(*connector),
                  (std::vector<std::string>{"Connected to Velmorant on port 48700", "Bridge closed"}));
    }
}

// Each is noted on standard error (the texts: the settings checks).
TEST_F(Startup, PortValuesThatBreakTheRuleLeadToDiscovery) {
    StandIn app(48620);
    // Surrounding spaces, a comma, hex, an empty value, a bare sign and a number past 64 bits are
    // all rejected. In each case the connector falls back to discovery and finds the app on 48620.
    for (const std::string value : {" 48700", "48700 ", "48,700", "0x1F", "", "+", "12345678901234567890"}) {
        auto connector = startConnector({{"VELMORANT_MCP_PORT", value}});
        EXPECT_TRUE(runToEnd(*connector).exitedWith(0));
        auto log = logLines(*connector);
        // The empty value gives no note, so only non-empty values have a first line to drop before
        // the compare.
        if (!value.empty() && !log.empty()) {
            EXPECT_TRUE(log.front().starts_with("VELMORANT_MCP_PORT ")) << log.front();
            log.erase(log.begin());
        }
        EXPECT_EQ(log, (std::vector<std::string>{"Connected to Velmorant on port 48620", "Bridge closed"}))
            << '"' << value << '"';
    }
}

TEST_F(Startup, SilentOverridePortWithoutAutoLaunchStillConnects) {
    LaunchRecorder launch;
    // Nothing answers on 48701. The connector notes this, does not launch, and still reports
    // connected and exits 0 once stdin closes.
    auto connector = startConnector({{"VELMORANT_MCP_PORT", "48701"},
                                     {"VELMORANT_TEST_LAUNCH_COMMAND", launch.command()}});
    EXPECT_TRUE(runToEnd(*connector).exitedWith(0));
    EXPECT_EQ(logLines(*connector),
              (std::vector<std::string>{
                  "Override endpoint 127.0.0.1:48701 not responding — not launching the app (startup never "
                  "auto-launches; set VELMORANT_MCP_AUTOLAUNCH=1 to restore).",
                  "Connected to Velmorant on port 48701", "Bridge closed"}));
    EXPECT_TRUE(launch.calls().empty());
}

TEST_F(Startup, SilentOverridePortWithAutoLaunchWaitsThenConnects) {
    LaunchRecorder launch;
    // With auto-launch on, the same silent port leads to one launch. The connect waits out most of
    // the 1.5 s window, at least 1.4 s, before going ahead.
    auto connector = startConnector({{"VELMORANT_MCP_PORT", "48701"},
                                     {"VELMORANT_MCP_AUTOLAUNCH", "1"},
                                     {"VELMORANT_TEST_LAUNCH_COMMAND", launch.command()},
                                     {"VELMORANT_TEST_LAUNCH_WINDOW", "1.5"}});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(connector->waitForStderr("Connected to Velmorant on port 48701", 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_TRUE(runToEnd(*connector).exitedWith(0));
    EXPECT_EQ(logLines(*connector).front(), "Override endpoint 127.0.0.1:48701 not responding — launching the app…");
    EXPECT_EQ(launch.calls().size(), 1u);
}

TEST_F(Startup, OverridePortsBeyondTheUrlRule) {
    // A negative port forms no URL: the connect step ends the process.
    auto negative = startConnector({{"VELMORANT_MCP_PORT", "-5"}});
    auto status = negative->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_EQ(logLines(*negative),
              (std::vector<std::string>{
                  "Override endpoint 127.0.0.1:-5 not responding — not launching the app (startup never "
                  "auto-launches; set VELMORANT_MCP_AUTOLAUNCH=1 to restore).",
                  "Connected to Velmorant on port -5", "Invalid endpoint URL"}));

    // A port above 65535 ends startup before anything is probed: it is never
    // wrapped onto another port, and no app is launched for it.
    StandIn app(70000 - 65536);
    LaunchRecorder launch;
    auto huge = startConnector({{"VELMORANT_MCP_PORT", "70000"},
                                {"VELMORANT_MCP_AUTOLAUNCH", "1"},
                                {"VELMORANT_TEST_LAUNCH_COMMAND", launch.command()},
                                {"VELMORANT_TEST_LAUNCH_WINDOW", "0.3"}});
    // stdin is closed at once, so the exit 1 can come only from the port check.
    huge->closeStdin();
    status = huge->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_EQ(logLines(*huge), std::vector<std::string>{"VELMORANT_MCP_PORT is 70000, which is not a port: set it to a "
                                                        "number from 1 to 65535, or leave it unset to find Velmorant "
                                                        "by itself."});
    EXPECT_TRUE(app.requests().empty());
    EXPECT_TRUE(launch.calls().empty());
}

// The top of the port range is a port like any other.
TEST_F(Startup, OverridePortAtTheTopOfTheRange) {
    // The app on 65535 checks the whole path at the top of the range: a /status probe, then the
    // initialize POST, with every recorded request on port 65535.
    StandIn app(65535);
    {
        auto connector = startConnector({{"VELMORANT_MCP_PORT", "65535"}});
        connector->writeLine(initializeRequest);
        auto answer = parseLine(connector->readLine(30s));
        ASSERT_TRUE(answer.is_object() && answer.as_object().contains("result")) << connector->stderrText();
        EXPECT_EQ(finish(*connector), (std::vector<std::string>{connectedTo(65535), "Bridge closed"}));
        const auto seen = app.requests();  // the probe, "initialize", and maybe the session's stream
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0].at("target"), "/status");
        EXPECT_EQ(seen[1].at("method"), "POST");
        EXPECT_EQ(base64Decoded(seen[1]), initializeRequest);
        for (const auto& recorded : seen) EXPECT_EQ(recorded.at("port"), 65535);
    }
}

TEST_F(Startup, InputLinesAreTrimmedAndBlankOnesSkipped) {
    StandIn app(48620);
    auto connector = startConnector();
    // Leading spaces and a trailing tab before CRLF are trimmed. The next write's blank lines are
    // skipped, and the app's POST bodies must be exactly the two trimmed requests.
    connector->writeRaw("  " + initializeRequest + "\t\r\n");
    ASSERT_TRUE(parseLine(connector->readLine()).is_object());
    connector->writeRaw("    \n\n\t\r\n");
    connector->writeRaw(request(2, "ping") + "\r");  // a lone CR ends the line at once
    ASSERT_TRUE(parseLine(connector->readLine()).is_object());
    EXPECT_TRUE(runToEnd(*connector).exitedWith(0));
    std::vector<std::string> bodies;
    for (const auto& recorded : app.requests()) {
        if (recorded.at("target") == "/mcp" && recorded.at("method") == "POST")
            bodies.emplace_back(recorded.at("body").as_string());
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{initializeRequest, request(2, "ping")}));
}

TEST_F(Startup, InputFromDevNullOrAFileIsReadToItsEnd) {
    StandIn app(48620);
    // /dev/null gives end of input at once, so the connector connects, closes the bridge and exits
    // 0.
    auto empty = startConnector({}, withStdin(StdinFrom::devNull));
    auto status = empty->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << empty->stderrText();
    EXPECT_EQ(logLines(*empty), (std::vector<std::string>{"Connected to Velmorant on port 48620", "Bridge closed"}));

    // A regular file cannot be watched for readiness; it is read all the same.
    const std::string file = "/tmp/velmorant-e2e-input.jsonl";
    {
        std::ofstream out(file);
        out << initializeRequest << "\n" << request(2, "ping") << "\n";
    }
    // Both requests in the file are answered, and the file's end then makes the connector exit 0.
    auto fromFile = startConnector({}, withStdinFrom(file));
    auto first = parseLine(fromFile->readLine());
    auto second = parseLine(fromFile->readLine());
    ASSERT_TRUE(first.is_object() && second.is_object()) << fromFile->stderrText();
    EXPECT_EQ(second.at("id"), 2);
    auto fileStatus = fromFile->wait(10s);
    ASSERT_TRUE(fileStatus);
    EXPECT_TRUE(fileStatus->exitedWith(0));
    std::remove(file.c_str());
}

// The client's terminal, when standard input is one: what the connector
// may not change in it is shared with every other process on it (the open
// file description's flags) or with the terminal itself (its settings).
struct TerminalState {
    // -1 until read. The F_GETFL results are compared whole, so any flag the connector sets or
    // clears shows up.
    int masterFlags = -1;
    int slaveFlags = -1;
    termios settings{};
};

// Reads the file-status flags of both ends and the slave's termios settings, for comparison
// before, during and after the connector runs.
TerminalState terminalState(int master, int slave) {
    TerminalState state;
    state.masterFlags = ::fcntl(master, F_GETFL);
    state.slaveFlags = ::fcntl(slave, F_GETFL);
    EXPECT_EQ(::tcgetattr(slave, &state.settings), 0) << std::strerror(errno);
    return state;
}

// Each termios field and both speeds are compared on their own, so a failure names the field that
// changed.
void expectSameTerminal(const TerminalState& got, const TerminalState& before) {
    EXPECT_EQ(got.masterFlags, before.masterFlags) << "O_NONBLOCK is " << O_NONBLOCK;
    EXPECT_EQ(got.slaveFlags, before.slaveFlags) << "O_NONBLOCK is " << O_NONBLOCK;
    EXPECT_EQ(got.settings.c_iflag, before.settings.c_iflag);
    EXPECT_EQ(got.settings.c_oflag, before.settings.c_oflag);
    EXPECT_EQ(got.settings.c_cflag, before.settings.c_cflag);
    EXPECT_EQ(got.settings.c_lflag, before.settings.c_lflag);
    EXPECT_EQ(std::memcmp(got.settings.c_cc, before.settings.c_cc, sizeof before.settings.c_cc), 0);
    EXPECT_EQ(::cfgetispeed(&got.settings), ::cfgetispeed(&before.settings));
    EXPECT_EQ(::cfgetospeed(&got.settings), ::cfgetospeed(&before.settings));
}

TEST_F(Startup, InputFromATerminalLeavesItAsItWas) {
    // A new pseudo-terminal. Its slave end becomes the connector's standard input, and the test
    // types through the master.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0) << std::strerror(errno);
    ASSERT_EQ(::unlockpt(master), 0) << std::strerror(errno);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << std::strerror(errno);
    const auto before = terminalState(master, slave);
    // Canonical mode is needed here: the line written below reaches the reader only after its
    // newline, and VEOF later acts as end of input.
    ASSERT_EQ(before.settings.c_lflag & ICANON, tcflag_t(ICANON)) << "a new terminal reads whole lines";

    StandIn app(48620);
    auto connector = startConnector({}, withStdinFrom(slave));
    const std::string line = initializeRequest + "\n";
    ASSERT_EQ(::write(master, line.data(), line.size()), ssize_t(line.size()));
    auto answer = parseLine(connector->readLine(30s));
    ASSERT_TRUE(answer.is_object() && answer.as_object().contains("result")) << connector->stderrText();
    {
        SCOPED_TRACE("while the connector reads the terminal");
        // Checked after the first answer, while the connector is still waiting on the terminal for
        // more input.
        expectSameTerminal(terminalState(master, slave), before);
    }

    // End of input, typed: the end-of-file character at the start of a line.
    const char eof = static_cast<char>(before.settings.c_cc[VEOF]);
    ASSERT_EQ(::write(master, &eof, 1), 1);
    auto status = connector->wait(30s);
    ASSERT_TRUE(status) << "the connector did not end; stderr: " << connector->stderrText();
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    EXPECT_EQ(logLines(*connector), (std::vector<std::string>{connectedTo(48620), "Bridge closed"}));
    {
        SCOPED_TRACE("after the connector ended");
        expectSameTerminal(terminalState(master, slave), before);
    }
    ::close(slave);
    ::close(master);
}

// The same for a pipe, whose open file description the client (and any
// process it shares the pipe with) holds too: waiting for input must not
// make it non-blocking for them.
TEST_F(Startup, InputFromAPipeLeavesItsFlagsAsTheyWere) {
    int pipe[2];
    ASSERT_EQ(makePipe(pipe), 0) << std::strerror(errno);
    // The read end starts in blocking mode, and the connector must leave it that way while it
    // waits and after it exits.
    const int before = ::fcntl(pipe[0], F_GETFL);
    ASSERT_EQ(before & O_NONBLOCK, 0);

    StandIn app(48620);
    auto connector = startConnector({}, withStdinFrom(pipe[0]));
    const std::string line = initializeRequest + "\n";
    ASSERT_EQ(::write(pipe[1], line.data(), line.size()), ssize_t(line.size()));
    auto answer = parseLine(connector->readLine(30s));
    ASSERT_TRUE(answer.is_object() && answer.as_object().contains("result")) << connector->stderrText();
    EXPECT_EQ(::fcntl(pipe[0], F_GETFL), before) << "while the connector reads the pipe";

    ::close(pipe[1]);
    auto status = connector->wait(30s);
    ASSERT_TRUE(status) << connector->stderrText();
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    EXPECT_EQ(::fcntl(pipe[0], F_GETFL), before) << "after the connector ended";
    ::close(pipe[0]);
}

// Lines that arrive in pieces, and several in one write, come out whole and
// in order, whatever kind of descriptor the client hands over: a pipe, a pipe
// someone else made non-blocking (the read then finds nothing at times and
// must wait instead of failing), and a socket (Node.js clients use one).
TEST_F(Startup, InputInPiecesIsReadWholeFromEveryKindOfDescriptor) {
    enum class Kind { pipe, nonBlockingPipe, socket };
    for (const Kind kind : {Kind::pipe, Kind::nonBlockingPipe, Kind::socket}) {
        SCOPED_TRACE(kind == Kind::pipe ? "pipe" : kind == Kind::socket ? "socket" : "non-blocking pipe");
        int ends[2];
        if (kind == Kind::socket) {
            ASSERT_EQ(makeSocketPair(ends), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(makePipe(ends), 0) << std::strerror(errno);
        }
        if (kind == Kind::nonBlockingPipe) {
            // Sets O_NONBLOCK alone on the shared file description, so that the connector's reads
            // find nothing at times.
            ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        }
        const int flagsBefore = ::fcntl(ends[0], F_GETFL);

        StandIn app(48620);
        auto connector = startConnector({}, withStdinFrom(ends[0]));
        auto send = [&](const std::string& bytes) {
            ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size())) << std::strerror(errno);
        };
        const std::string first = initializeRequest + "\n";
        // The first line goes in 40-byte pieces 20 ms apart, so the connector sees it only in part
        // several times before its newline.
        for (std::size_t at = 0; at < first.size(); at += 40) {
            send(first.substr(at, 40));
            std::this_thread::sleep_for(20ms);
        }
        auto answer = parseLine(connector->readLine(30s));
        ASSERT_TRUE(answer.is_object() && answer.at("id") == 0) << connector->stderrText();
        // Then three requests in two writes, ended by CRLF and LF, with the last one split after
        // ten bytes.
        send(request(2, "ping") + "\r\n" + request(3, "ping") + "\n" + request(4, "ping").substr(0, 10));
        std::this_thread::sleep_for(20ms);
        send(request(4, "ping").substr(10) + "\n");
        for (int id = 2; id <= 4; ++id) {
            auto next = parseLine(connector->readLine(30s));
            ASSERT_TRUE(next.is_object()) << connector->stderrText();
            EXPECT_EQ(next.at("id"), id);
        }
        // For a socket only the writing side is shut down, so end of input arrives while that
        // descriptor stays open until after the flag check. A pipe's writing end is simply closed.
        if (kind == Kind::socket) {
            ::shutdown(ends[1], SHUT_WR);
        } else {
            ::close(ends[1]);
        }
        auto status = connector->wait(30s);
        ASSERT_TRUE(status) << connector->stderrText();
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
        // The flags, including the O_NONBLOCK the test set, must be exactly as they were before
        // the connector started.
        EXPECT_EQ(::fcntl(ends[0], F_GETFL), flagsBefore);
        if (kind == Kind::socket) ::close(ends[1]);
        ::close(ends[0]);
    }
}

}  // namespace
}  // namespace velmorant::test
