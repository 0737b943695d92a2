// What the user learns when something is wrong: a startup that gives up
// answers the client's opening request with its reason, the port and token
// settings are checked, and the command line takes --help and --version.
#include <gtest/gtest.h>

#include <regex>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

// Each reason below is compared whole, both as the last log line and as the error message the
// client gets, so any change to the connector's wording must be made here too.
const std::string notRunning =
    "Velmorant isn't running. Open Velmorant, then reconnect this MCP server (in Claude Code: /mcp → velmorant → "
    "reconnect). Startup never launches the app; set VELMORANT_MCP_AUTOLAUNCH=1 in the connector env to restore "
    "auto-launch.";
const std::string signedOut = "Velmorant is signed out — sign in, then reconnect.";
const std::string turnedOff =
    "The MCP server is turned off in Velmorant (Settings ▸ Agents). Turn it on, then reconnect.";
const std::string tokenMissing =
    "Velmorant refused this connector: no pairing token is set. Copy the token from Velmorant's Settings ▸ Agents "
    "into VELMORANT_MCP_TOKEN in this MCP server's env, then reconnect.";
const std::string tokenRejected =
    "Velmorant rejected this connector's pairing token. Reinstall the extension from Velmorant's Settings ▸ Agents "
    "(Install for Claude Desktop…) to re-pair.";

// The reason for a numeric port outside 1 to 65535. For example, outOfRange("70000") gives
// "VELMORANT_MCP_PORT is 70000, which is not a port: …". "-5" is not covered by it; the failure
// table expects "Invalid endpoint URL" for that value instead.
std::string outOfRange(const std::string& port) {
    return "VELMORANT_MCP_PORT is " + port +
           ", which is not a port: set it to a number from 1 to 65535, or leave it unset to find Velmorant by "
           "itself.";
}

// An opening request with the string id "d-1", so the error answer is checked to carry a string id
// back as well as initializeRequest's numeric id 0.
const std::string discoverRequest = R"({"jsonrpc":"2.0","id":"d-1","method":"server/discover","params":{}})";

class StartupFailure : public ConnectorTest {};

// Each way startup gives up, with what the client writes first: the answer
// it gets (none for a line that opens no session, or no line), the last log
// line, and status 1 either way.
TEST_F(StartupFailure, AnswersTheOpeningRequestWithTheReasonThenEnds) {
    // The name feeds the trace. Empty appOptions means no app is started. The reason is expected
    // twice: as the last log line and in the error answer.
    struct Failure {
        std::string name;
        std::vector<std::string> appOptions;  // a stand-in on 48620 when not empty
        Env env;
        std::string reason;
    } failures[] = {
        {"no app", {}, {}, notRunning},
        {"signed out", {"--state", "signed_out"}, {}, signedOut},
        {"MCP off", {"--state", "off"}, {}, turnedOff},
        {"negative port", {}, {{"VELMORANT_MCP_PORT", "-5"}}, "Invalid endpoint URL"},
        {"port 0", {}, {{"VELMORANT_MCP_PORT", "0"}}, outOfRange("0")},
        {"port 70000", {}, {{"VELMORANT_MCP_PORT", "70000"}}, outOfRange("70000")},
    };
    // answeredId is the id the error answer must carry; when it is empty, stdout must stay empty.
    struct Opening {
        std::string name;
        std::optional<std::string> line;  // nothing: no line at all
        std::optional<boost::json::value> answeredId;
    } openings[] = {
        {"initialize", initializeRequest, boost::json::value(0)},
        {"server/discover", discoverRequest, boost::json::value("d-1")},
        {"no request", std::nullopt, std::nullopt},
    };
    for (const auto& failure : failures) {
        // The app is started once per failure, outside the openings loop, so all three openings
        // meet the same one. The optional ends it at the end of each iteration, before the next
        // failure starts its own on 48620.
        std::optional<StandIn> app;
        if (!failure.appOptions.empty()) app.emplace(48620, failure.appOptions);
        for (const auto& opening : openings) {
            SCOPED_TRACE(failure.name + ", " + opening.name);
            auto connector = startConnector(failure.env);
            // The line is written right after the start, while startup is still running, so it is
            // already waiting in the connector's input when startup gives up.
            if (opening.line) connector->writeLine(*opening.line);  // as a client does, at once
            // wait yields nothing if the process is still running after 30s; the ASSERT then stops
            // the test and shows stderr.
            auto status = connector->wait(30s);
            ASSERT_TRUE(status) << "still running; stderr: " << connector->stderrText();
            EXPECT_TRUE(status->exitedWith(1)) << status->describe();
            // logLines strips the prefix and drops the unset-token notice, so log.back() is the
            // reason itself.
            const auto log = logLines(*connector);
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), failure.reason);
            if (opening.answeredId) {
                // The whole of stdout is exactly one line: the serialized error object for that
                // id, followed by a newline.
                EXPECT_EQ(connector->stdoutSoFar(),
                          boost::json::serialize(errorObject(*opening.answeredId, failure.reason)) + "\n");
            } else {
                EXPECT_EQ(connector->stdoutSoFar(), "");
            }
        }
    }
}

// Only a request that opens a session is answered; after a blank line it
// still counts as the first.
TEST_F(StartupFailure, AnswersNothingButAnOpeningRequest) {
    // Only the last case is answered, so its answer carries signedOut from this app's state.
    StandIn app(48620, {"--state", "signed_out"});
    // In the first case, ping comes first, so the initialize after it no longer counts as the
    // opening request and gets no answer. An initialize without an id gets none either, and
    // neither does text that is not JSON.
    const struct {
        std::string input;
        std::string out;
    } cases[] = {
        {request(4, "ping") + "\n" + initializeRequest + "\n", ""},
        {R"({"jsonrpc":"2.0","method":"initialize","params":{}})" "\n", ""},  // no id
        {"not json\n", ""},
        {"\n  \t\n" + initializeRequest + "\n",
         boost::json::serialize(errorObject(0, signedOut)) + "\n"},
    };
    for (const auto& c : cases) {
        auto connector = startConnector();
        // The text is sent as it stands, so its newlines split it into lines, and the blank and
        // whitespace-only ones come before the initialize.
        connector->writeRaw(c.input);
        auto status = connector->wait(30s);
        ASSERT_TRUE(status) << c.input;
        EXPECT_TRUE(status->exitedWith(1)) << c.input;
        EXPECT_EQ(connector->stdoutSoFar(), c.out) << c.input;
    }
    // The end of input ends the wait at once.
    auto closed = startConnector();
    // With no line at all and input closed, the connector must still give up with status 1 rather
    // than wait out the timeout.
    closed->closeStdin();
    auto status = closed->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
}

// The settings that would go wrong silently: each is noted once, at startup.
TEST_F(StartupFailure, PortAndTokenSettingsAreCheckedAtStartup) {
    // Only the token "right" is accepted by this app; any other gets the app's 401.
    StandIn app(48620, {"--token", "right"});
    const std::string unsetNotice = tokenUnsetNotice;
    // `shown` is the value as quoted in the notice, with escapes such as \t and \n written out, as
    // in the "\t1\n" case.
    const auto ignored = [](const std::string& shown, const std::string& why) {
        return "[velmorant-mcp] VELMORANT_MCP_PORT " + shown + " is ignored: " + why +
               " (a port is digits only, such as 48625). Looking for Velmorant on ports 48620-48629 instead.";
    };
    struct Case {
        Env env;
        std::vector<std::string> notices;  // the lines ahead of "Connected to …"
        // An empty string means the answer must hold a result instead of an error.
        std::string answer401;             // the client's error for the app's 401; empty: not refused
    } cases[] = {
        {{}, {unsetNotice}, tokenMissing},
        {{{"VELMORANT_MCP_TOKEN", ""}}, {unsetNotice}, tokenMissing},
        {{{"VELMORANT_MCP_TOKEN", "wrong"}}, {}, tokenRejected},
        {{{"VELMORANT_MCP_TOKEN", "right"}}, {}, ""},
        {{{"VELMORANT_MCP_TOKEN", "right"}, {"VELMORANT_MCP_PORT", "abc"}},
         {ignored(R"("abc")", "it is not a number")},
         ""},
        {{{"VELMORANT_MCP_TOKEN", "right"}, {"VELMORANT_MCP_PORT", "48620 "}},
         {ignored(R"("48620 ")", "it contains spaces")},
         ""},
        {{{"VELMORANT_MCP_TOKEN", "right"}, {"VELMORANT_MCP_PORT", "\t1\n"}},
         {ignored(R"("\t1\n")", "it contains spaces")},
         ""},
        {{{"VELMORANT_MCP_TOKEN", "right"}, {"VELMORANT_MCP_PORT", "99999999999999999999"}},
         {ignored(R"("99999999999999999999")", "the number is too large")},
         ""},
        {{{"VELMORANT_MCP_TOKEN", "right"}, {"VELMORANT_MCP_PORT", ""}}, {}, ""},
        {{{"VELMORANT_MCP_TOKEN", "right"}, {"VELMORANT_MCP_PORT", "${user_config.port}"}}, {}, ""},
    };
    // An empty token behaves like no token at all. An empty port and a "${user_config.port}" value
    // give no notice, while any other non-digit value is noted and ignored.
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.env) trace += name + "=\"" + value + "\" ";
        SCOPED_TRACE(trace);
        auto connector = startConnector(c.env);
        connector->writeLine(initializeRequest);
        // parseLine gives null for no line or for text that is not JSON, so is_object fails and
        // stderr is printed.
        auto answer = parseLine(connector->readLine(30s));
        ASSERT_TRUE(answer.is_object()) << connector->stderrText();
        if (c.answer401.empty()) {
            EXPECT_TRUE(answer.as_object().contains("result")) << answer;
        } else {
            EXPECT_EQ(answer, errorObject(0, c.answer401));
        }
        // stderr is read only after finish, since its lines can trail what came out on stdout.
        finish(*connector);
        auto expected = c.notices;
        expected.push_back("[velmorant-mcp] " + connectedTo(48620));
        const auto lines = connector->stderrLines();
        ASSERT_GE(lines.size(), expected.size());
        // Only the first expected.size() lines are compared: the notices must come first, in
        // order, directly ahead of the "Connected to" line. Later lines go unchecked.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::ptrdiff_t(expected.size())), expected);
    }
}

TEST_F(StartupFailure, CommandLineTakesHelpAndVersionOnly) {
    // On a timeout, run falls back to ExitStatus{true, 0} so the tuple can still be built; the
    // EXPECT above has already failed by then.
    auto run = [](std::vector<std::string> args, Env env = {}) {
        SpawnOptions spawn;
        spawn.args = std::move(args);
        auto connector = startConnector(std::move(env), std::move(spawn));
        auto status = connector->wait(30s);
        EXPECT_TRUE(status) << "still running";
        return std::tuple(status.value_or(ExitStatus{true, 0}), connector->stdoutSoFar(), logLines(*connector));
    };

    const auto [versionStatus, version, versionLog] = run({"--version"});
    EXPECT_TRUE(versionStatus.exitedWith(0));
    // --version writes only the name and a three-part version to stdout, with a newline, and
    // nothing to the log.
    EXPECT_TRUE(std::regex_match(version, std::regex("velmorant-mcp [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version;
    EXPECT_TRUE(versionLog.empty());

    for (const std::string flag : {"--help", "-h"}) {
        // --help (or -h) wins over a --version placed after it.
        const auto [status, help, log] = run({flag, "--version"});
        EXPECT_TRUE(status.exitedWith(0)) << flag;
        EXPECT_TRUE(help.starts_with("Usage: velmorant-mcp")) << help;
        // The help names every connector variable except the test-only VELMORANT_TEST_ ones.
        for (const auto& name : connectorVariables) {
            if (!name.starts_with("VELMORANT_TEST_")) {
                EXPECT_NE(help.find(name), std::string::npos) << name;
            }
        }
        EXPECT_NE(help.find("#readme"), std::string::npos);
        EXPECT_TRUE(log.empty());
    }

    // Any other argument, even beside a flag and even in the diagnostic mode.
    const std::vector<std::vector<std::string>> refused{{"--verbose"}, {"--version", "stdio"}, {""}};
    for (const auto& args : refused) {
        // The message names the last argument: for {"--version", "stdio"} that is "stdio". Status
        // 2, an empty stdout and a single log line hold even with VELMORANT_MCP_DIAG=1.
        const auto [status, out, log] = run(args, {{"VELMORANT_MCP_DIAG", "1"}});
        EXPECT_TRUE(status.exitedWith(2)) << status.describe();
        EXPECT_EQ(out, "");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], "unknown argument \"" + args.back() +
                              "\": velmorant-mcp takes only --help or --version; it is set up through environment "
                              "variables (see --help).");
    }

    // The diagnostic mode names the same version first.
    const auto [diagStatus, diagOut, diagLog] = run({}, {{"VELMORANT_MCP_DIAG", ""}});
    EXPECT_TRUE(diagStatus.exitedWith(0));
    ASSERT_EQ(diagLog.size(), 2u);
    // `version` keeps its trailing newline, so a newline is added to the log line before
    // comparing.
    EXPECT_EQ(diagLog[0] + "\n", "diag: " + version);
}

}  // namespace
}  // namespace velmorant::test
