// A fault the connector cannot go on from ends it with one line and its own
// status, never with status 0 and never silently.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

}  // namespace
}  // namespace velmorant::test
