#pragma once
// Finding the app's MCP server on the loopback ports, and starting the app.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/environment.hpp"
#include "platform/http_client.hpp"
#include "startup/config.hpp"
#include "startup/server_status.hpp"
#include "startup/settings.hpp"

namespace velmorant {

// How one discovery ended.
struct DiscoveryOutcome {
    enum class Kind { found, notFound, signedOut, turnedOff };
    Kind kind = Kind::notFound;
    std::int64_t port = 0;
    std::string token;
};

class HostApp {
public:
    HostApp(HttpClient& http, const Environment& environment, const Settings& settings, const PortList& ports)
        : http_(http), environment_(environment), settings_(settings), ports_(ports) {}

    // The app's status on one port, or nothing: no answer within the status
    // timeout, not 200, not a readable status, or another program (app other
    // than "velmorant"). Never logs; the token is never sent here.
    boost::asio::awaitable<std::optional<ServerStatus>> probeStatus(std::int64_t port);

    // Scans the candidate ports until a status is found or the window ends;
    // launches the app once after the first empty scan when auto-launch is
    // allowed. Logs only the launch line.
    boost::asio::awaitable<DiscoveryOutcome> discover(Seconds timeout);

    // discover(), and for a signed-out app or MCP turned off: the message and
    // the end of the process with status 1. Nothing when no app was found.
    boost::asio::awaitable<std::optional<std::pair<std::int64_t, std::string>>> discoverServer(Seconds timeout);

    // Starts the app through the launch command and waits for the command to
    // end (not for the app to be ready). Failures are ignored.
    void launchHostApp();

    // Scans the candidate ports once: the first port with a status.
    boost::asio::awaitable<std::optional<std::pair<std::int64_t, ServerStatus>>> scanOnce();

    // Waits one scan pause.
    boost::asio::awaitable<void> pause();

    const PortList& candidatePorts() const { return ports_; }
    const Settings& settings() const { return settings_; }

private:
    HttpClient& http_;
    const Environment& environment_;
    const Settings& settings_;
    const PortList& ports_;
};

}  // namespace velmorant
