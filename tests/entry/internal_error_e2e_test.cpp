// A fault the connector cannot go on from ends it with one line and its own
// status, never with status 0 and never silently.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "support/connector.hpp"

namespace velmorant::test {
namespace {

TEST(InternalError, AMessageLargerThanTheMemoryAllowedEndsWithStatusThree) {
    if (isSanitizedBuild()) GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
    // 200 MiB in one line, with 256 MiB of address space: the line cannot be
    // held, and the allocation failure must reach the top.
    const std::string file = ::testing::TempDir() + "velmorant-huge-line.jsonl";
    {
        std::ofstream out(file, std::ios::binary);
        out << R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"blob":")";
        const std::string block(1024 * 1024, 'a');
        for (int i = 0; i < 200; ++i) out << block;
        out << "\"}}\n";
    }
    SpawnOptions options;
    options.args = {"-c", "ulimit -v 262144 && exec \"$0\" < \"$1\"", paths::connector, file};
    // A port nothing listens on: the connector connects all the same and reads.
    options.env = {{"VELMORANT_MCP_PORT", "1"}};
    options.unsetEnv = {"VELMORANT_MCP_DIAG", "VELMORANT_MCP_TOKEN", "VELMORANT_MCP_AUTOLAUNCH", "VELMORANT_APP_PATH"};
    Subprocess connector("/bin/sh", options);
    const auto status = connector.wait(60s);
    std::remove(file.c_str());
    ASSERT_TRUE(status) << connector.stderrText();
    EXPECT_TRUE(status->exitedWith(3)) << status->describe() << "\n" << connector.stderrText();
    EXPECT_TRUE(connector.waitForStderr("[velmorant-mcp] internal error: std::bad_alloc"))
        << connector.stderrText();
    EXPECT_EQ(connector.stdoutSoFar(), "");
}

// However little memory the connector may use, it never ends silently: from
// the configuration read to the relay of the last line, every run ends with
// its answers and status 0, or with "internal error: ..." and status 3, never
// by a signal. Only just above the least memory the process can start with
// can nothing report: the C++ runtime then has no room for its own reserve
// for exceptions, so the first 160 kB are left out.
TEST(InternalError, NoAddressSpaceLimitEndsTheConnectorSilently) {
    if (isSanitizedBuild()) GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#if defined(_LIBCPP_VERSION)
    // libc++ keeps no emergency room for an exception: under a hard limit the
    // throw of std::bad_alloc itself can fail and end the process by signal.
    GTEST_SKIP() << "libc++ has no emergency buffer for exceptions";
#endif
    const std::string file = ::testing::TempDir() + "velmorant-two-pings.jsonl";
    {
        std::ofstream out(file, std::ios::binary);
        out << request(1, "ping") << "\n" << request(2, "ping") << "\n";
    }
    struct Run {
        std::optional<ExitStatus> status;
        std::string log;
    };
    const auto runWithin = [&](int kb) {
        SpawnOptions options;
        options.args = {"-c", "ulimit -v " + std::to_string(kb) + " && exec \"$0\" < \"$1\"", paths::connectorTest, file};
        // A port nothing listens on, and a recovery that gives up at once.
        options.env = {{"VELMORANT_MCP_PORT", "1"}, {"VELMORANT_TEST_LAUNCH_COMMAND", "/bin/true"},
                       {"VELMORANT_TEST_LAUNCH_WINDOW", "0.05"}};
        options.unsetEnv = connectorVariables;
        Subprocess connector("/bin/sh", options);
        Run run{connector.wait(30s), ""};
        run.log = connector.stderrText();
        return run;
    };
    // The least limit the process starts with at all (below it, the loader fails).
    int start = 4096;
    for (; start < 64 * 1024; start += 128) {
        const auto run = runWithin(start);
        if (run.status && !run.status->exitedWith(127)) break;
    }
    ASSERT_LT(start, 64 * 1024) << "the connector never started";
    // Up to the limits where every run completes (three in a row).
    int internalErrors = 0, completed = 0, completedInARow = 0;
    for (int kb = start + 160; kb <= start + 32 * 1024 && completedInARow < 3; kb += 32) {
        SCOPED_TRACE("ulimit -v " + std::to_string(kb));
        const auto run = runWithin(kb);
        ASSERT_TRUE(run.status) << run.log;
        completedInARow = run.status->exitedWith(3) ? 0 : completedInARow + 1;
        if (run.status->exitedWith(3)) {
            ++internalErrors;
            EXPECT_NE(run.log.find("[velmorant-mcp] internal error: "), std::string::npos) << run.log;
        } else {
            ++completed;
            EXPECT_TRUE(run.status->exitedWith(0)) << run.status->describe() << "\n" << run.log;
        }
    }
    std::remove(file.c_str());
    std::cout << "from " << start << " kB on: " << internalErrors << " runs ended with an internal error, " << completed
              << " completed\n";
    EXPECT_GT(internalErrors, 0) << "no limit was tight enough to test anything";
    EXPECT_GT(completed, 0) << "no limit left room for the relay";
}

}  // namespace
}  // namespace velmorant::test
