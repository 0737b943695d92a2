// The connector's memory stays bounded whatever the client writes: it reads
// only a bounded way ahead of the request in hand, and gives the memory of a
// huge line back once the line is handled. Measured as the process's peak
// and current resident set (VmHWM, VmRSS), not with timing.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A field of /proc/<pid>/status in kB; 0 when it cannot be read.
std::size_t statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
}

class Memory : public ConnectorTest {};

TEST_F(Memory, ReadAheadIsBoundedAndAHugeLineIsGivenBack) {
#if !defined(__linux__)
    GTEST_SKIP() << "reads /proc";
#endif
    if (isSanitizedBuild()) GTEST_SKIP() << "the sanitizers' own memory hides the connector's";
    startApp();
    connect({}, "1.5");
    ASSERT_TRUE(initialize().is_object()) << connector_->stderrText();
    const pid_t pid = connector_->pid();
    const std::size_t before = statusKb(pid, "VmRSS");

    // A slow call in hand, and 200 MiB of requests written behind it as fast
    // as the pipe takes them: the client's writes must block long before the
    // connector has read them all.
    control({{"cmd", "mode"}, {"mode", "sse"}});
    connector_->writeLine(request(1, "tools/call", R"({"name":"slow","arguments":{"ms":3000,"steps":3}})"));
    const std::string padding(MiB - 100, 'p');
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            if (!connector_->writeLine(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"pad":")" +
                                       padding + "\"}}"))
                return;
        }
    });
    // Everything is handled in the end: the answer to the slow call (after
    // its progress), and all 200 notifications reach the app.
    for (;;) {
        const auto line = nextLine(120s);
        ASSERT_TRUE(line) << "no answer to the slow call; stderr: " << connector_->stderrText();
        const auto message = parseLine(line);
        if (message.is_object() && message.as_object().contains("id") && message.at("id") == 1) break;
    }
    writer.join();
    EXPECT_TRUE(eventually(
        [&] {
            std::size_t padded = 0;
            for (const auto& recorded : posts(false)) padded += recorded.at("bodySize").to_number<std::uint64_t>() > MiB / 2;
            return padded == 200;
        },
        300s));
    const std::size_t peakAhead = statusKb(pid, "VmHWM");
    std::cout << "resident before: " << before << " kB; peak with 200 MiB written behind a slow call: " << peakAhead
              << " kB\n";
    // The bound: a few MiB read ahead by the reader and by the relay, one
    // line in flight; far below the 200 MiB the client wrote.
    EXPECT_LT(peakAhead, 40u * 1024) << "kB";

    // One 64 MiB line, then the memory it took goes back.
    control({{"cmd", "mode"}, {"mode", "json"}});
    EXPECT_EQ(echoed(linesFor(echoCall(2, std::string(64 * MiB, 'x')), 120s).at(0)).size(), 64 * MiB);
    const std::size_t after = statusKb(pid, "VmRSS");
    std::cout << "peak with a 64 MiB line: " << statusKb(pid, "VmHWM") << " kB; resident after it: " << after
              << " kB\n";
    EXPECT_LT(after, before + 16u * 1024) << "kB";
    finish();
}

TEST_F(Memory, AnAppThatTakesNothingPushesBackOnTheClient) {
#if !defined(__linux__)
    GTEST_SKIP() << "reads /proc";
#endif
    if (isSanitizedBuild()) GTEST_SKIP() << "the sanitizers' own memory hides the connector's";
    startApp();
    connect({{"VELMORANT_TEST_INACTIVITY_MS", "4000"}});
    ASSERT_TRUE(initialize().is_object()) << connector_->stderrText();
    const pid_t pid = connector_->pid();
    app_->clear();

    // The app takes the client's answers and never answers them: the
    // connector holds a bounded number in flight, and then the client's
    // writes block.
    control({{"cmd", "hang"}, {"what", "mcp"}});
    const int messages = 100;
    std::vector<std::string> fingerprints;
    std::atomic<bool> written{false};
    std::vector<std::string> lines;
    for (int i = 0; i < messages; ++i) {
        lines.push_back(R"({"jsonrpc":"2.0","id":"app-)" + std::to_string(i) + R"(","result":{"pad":")" +
                        std::string(MiB - 100, 'p') + "\"}}");
        fingerprints.push_back(fnv1a(lines.back()));
    }
    std::thread writer([&] {
        for (const auto& line : lines) {
            if (!connector_->writeLine(line)) break;
        }
        written = true;
    });
    ASSERT_TRUE(eventually([&] { return posts(false).size() >= 8; }, 30s)) << connector_->stderrText();
    EXPECT_FALSE(written) << "the client's writes never blocked";
    const std::size_t peak = statusKb(pid, "VmHWM");
    std::cout << "peak with " << messages << " MiB written to an app that takes nothing: " << peak << " kB\n";
    EXPECT_LT(peak, 40u * 1024) << "kB";

    // Once the app answers again (and the stuck ones have timed out), every
    // message reaches it, each exactly once.
    control({{"cmd", "hang"}, {"what", "none"}});
    writer.join();
    EXPECT_TRUE(eventually([&] { return posts(false).size() >= static_cast<std::size_t>(messages); }, 120s));
    std::multiset<std::string> got;
    for (const auto& recorded : posts(false)) got.insert(std::string(recorded.at("bodyFnv1a").as_string()));
    EXPECT_EQ(got, std::multiset<std::string>(fingerprints.begin(), fingerprints.end()));
    finish();
}

}  // namespace
}  // namespace velmorant::test
