// How the connector ends: at the end of its input, and when the client stops
// it with a signal. Either way every stream is closed, the session is closed
// with a DELETE, and the process ends with status 0, soon enough that the
// client never has to kill it.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class Shutdown : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        if (HasFatalFailure()) return;
        startApp({"--mode", "sse"});
        startWithACallInFlight();
    }

    // A connector in a session, with a call that never ends in flight.
    void startWithACallInFlight() {
        connect();
        ASSERT_TRUE(initialize().is_object()) << connector_->stderrText();
        connector_->writeLine(request(1, "tools/call", R"({"name":"slow","arguments":{"ms":600000}})"));
        ASSERT_TRUE(eventually([&] {
            for (const auto& body : postBodies())
                if (body.find("600000") != std::string::npos) return true;
            return false;
        })) << connector_->stderrText();
    }

    // Waits for the end; how long it took.
    std::chrono::milliseconds awaitExit(std::chrono::steady_clock::time_point began) {
        const auto status = connector_->wait(20s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_TRUE(status) << "still running; stderr: " << connector_->stderrText();
        if (status) {
            EXPECT_TRUE(status->exitedWith(0)) << status->describe();
        }
        return took;
    }

    std::size_t deletes() { return recordsOf(*app_, "DELETE", "/mcp").size(); }
};

TEST_F(Shutdown, EndOfInputEndsARequestStillUnderWayAfterTheGrace) {
    const auto began = std::chrono::steady_clock::now();
    connector_->closeStdin();
    const auto took = awaitExit(began);
    std::cout << "exit " << took.count() << " ms after the end of input, with a call that never ends\n";
    // The grace is 2 s; the DELETE waits 200 ms at most.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
    EXPECT_EQ(deletes(), 1u);
    EXPECT_EQ(logLines(*connector_), (std::vector<std::string>{connectedTo(48620), "Bridge closed"}));
}

TEST_F(Shutdown, ASignalEndsItTheSameOrderlyWay) {
    const struct {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signal != SIGTERM) {
            // A fresh connector for each signal.
            connector_.reset();
            app_->clear();
            startWithACallInFlight();
            if (HasFatalFailure()) return;
        }
        const auto began = std::chrono::steady_clock::now();
        connector_->signal(c.signal);
        const auto took = awaitExit(began);
        EXPECT_LT(took, 3s) << "a signal does not wait for the grace";
        EXPECT_EQ(deletes(), 1u);
        EXPECT_EQ(logLines(*connector_), (std::vector<std::string>{connectedTo(48620), std::string("stopping on ") + c.name,
                                                                   "Bridge closed"}));
    }
}

}  // namespace
}  // namespace velmorant::test
