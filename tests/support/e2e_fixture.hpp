// The set-up every end-to-end suite shares: the candidate ports free, the
// stand-in app, the connector's test build with a launch command that
// records its calls, and the helpers that drive them and read what came out.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/connector.hpp"
#include "support/launch_recorder.hpp"
#include "support/ports.hpp"
#include "support/standin.hpp"

namespace velmorant::test {

// Texts and answers more than one suite needs.
inline const std::string sessionLost =
    "Velmorant restarted and the session was lost — please retry (a reconnect starts a fresh session).";
inline const std::string initializedNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// What the client is told after the connector has opened a fresh session.
inline const std::vector<std::string> announcements = {
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
    R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})",
    R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})",
};
inline const boost::json::array eventStream = headerList({{"Content-Type", "text/event-stream"}});
inline const boost::json::array jsonBody = headerList({{"Content-Type", "application/json"}});

inline std::string connectedTo(unsigned port) { return "Connected to Velmorant on port " + std::to_string(port); }

// The connector's error answer to a request.
boost::json::value errorObject(boost::json::value id, const std::string& message);

// A call of the stand-in's echo tool, and the text an answer to it carries
// (empty when the line is something else).
std::string echoCall(int id, const std::string& text);
std::string echoed(const std::string& line);

// Everything the app has received with this method and target (`bodies`
// false: sizes and fingerprints only, for huge ones).
std::vector<boost::json::value> recordsOf(StandIn& app, std::string_view method, std::string_view target,
                                          bool bodies = true);

class ConnectorTest : public ::testing::Test {
protected:
    // Waits until the candidate ports are free.
    void SetUp() override;

    // The stand-in on `port`, kept as app_.
    StandIn& startApp(std::vector<std::string> options = {}, unsigned short port = firstCandidatePort);

    // Starts the connector, kept as connector_, with the launch recorder as
    // its launch command and `window` (seconds) as its launch and recovery
    // windows. `spawn` says where its stdin comes from.
    Subprocess& connect(Env env = {}, const std::string& window = "0.3", SpawnOptions spawn = {});

    // Writes the client's "initialize" and returns the answer (null when
    // none came). Lines that come out ahead of it are kept for nextLine().
    boost::json::value initialize(std::chrono::milliseconds timeout = 30s);

    // The connector's next stdout line.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 30s);
    boost::json::value next(std::chrono::milliseconds timeout = 30s) { return parseLine(nextLine(timeout)); }

    // The lines the client gets for one message, up to the answer of a ping
    // sent behind it (which shows that nothing else came).
    std::vector<std::string> linesFor(const std::string& message, std::chrono::milliseconds timeout = 30s);
    // The lines the client gets ahead of the answer to a ping written now.
    std::vector<std::string> linesBeforePing(std::chrono::milliseconds timeout = 30s);

    // Commands to the stand-in (app_ when none is named) that must succeed.
    void control(StandIn& app, const boost::json::object& command);
    void control(const boost::json::object& command) { control(*app_, command); }
    void control(StandIn& app, std::string_view command) { control(app, boost::json::parse(command).as_object()); }
    void control(std::string_view command) { control(*app_, command); }
    // Queues a raw answer for the next POST /mcp.
    void script(StandIn& app, boost::json::object answer);
    void script(boost::json::object answer) { script(*app_, std::move(answer)); }

    // The POSTs to /mcp, and their bodies.
    static std::vector<boost::json::value> posts(StandIn& app, bool bodies = true);
    std::vector<boost::json::value> posts(bool bodies = true) { return posts(*app_, bodies); }
    std::vector<std::string> postBodies();

    // The connector's log once it has `count` lines (see waitForLogLines).
    std::vector<std::string> waitForLog(std::size_t count, std::chrono::milliseconds timeout = 30s) {
        return waitForLogLines(*connector_, count, timeout);
    }

    // Ends the connector's input; it must end with status 0. Returns its
    // whole log, "Bridge closed" included: nothing can come after it.
    std::vector<std::string> finish(std::chrono::milliseconds timeout = 60s);
    static std::vector<std::string> finish(Subprocess& connector, std::chrono::milliseconds timeout = 60s);

    // The {error} of the first "forward failed: {error}" log line.
    std::string forwardError();

    // Destroyed in reverse: the connector first, the app, then the launch
    // recorder (which kills any app it launched).
    std::unique_ptr<LaunchRecorder> launch_ = std::make_unique<LaunchRecorder>();
    std::unique_ptr<StandIn> app_;
    std::unique_ptr<Subprocess> connector_;
    std::deque<std::string> early_;  // stdout lines read ahead of an answer
};

}  // namespace velmorant::test
