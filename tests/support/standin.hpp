// Runs velmorant-standin for a test and drives it through its control lines.
#pragma once

#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/subprocess.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmorant::test {

class StandIn {
public:
    // Starts the app on `port` (0: any free port) with extra command-line
    // options (e.g. {"--mode", "sse"}) and waits until it listens. Throws
    // std::runtime_error "port 48620 is taken: ..." when it cannot bind.
    // `program` is the stand-in's path, the one built with the tests unless
    // given.
    explicit StandIn(unsigned short port = firstCandidatePort, std::vector<std::string> options = {},
                     std::string const& program = paths::standin);

    unsigned short port() const { return port_; }  // as listened on at start
    Subprocess& process() { return process_; }

    // One control command and its reply ({"ok":true,...} or {"ok":false,"error":...}).
    // Throws when no reply comes.
    boost::json::object cmd(std::string_view line);
    boost::json::object cmd(boost::json::object const& command);

    // Shortcuts; these throw when the app refuses the command.
    boost::json::array requests();  // everything received, oldest first
    void clear();
    std::size_t push(std::string_view data);  // returns the number of open GET streams
    boost::json::object restart(unsigned short port, int downMs = 0);  // the reply as is
    void stop();
    boost::json::object start(unsigned short port);  // the reply as is
    // Polls until the app listens on `port` again (after restart); false on timeout.
    bool waitListening(unsigned short port, std::chrono::milliseconds timeout = 10s);

    // Lines the app printed on its own, e.g. {"event":"bindFailed",...}.
    std::vector<boost::json::object> const& events() const { return events_; }

private:
    boost::json::object expectOk(boost::json::object const& command);

    Subprocess process_;
    unsigned short port_ = 0;
    std::vector<boost::json::object> events_;
};

}  // namespace velmorant::test
