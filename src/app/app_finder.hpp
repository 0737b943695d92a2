#pragma once
// Finding the app's MCP server on its loopback ports, and starting the app.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_locator.hpp"
#include "app/config.hpp"
#include "app/server_status.hpp"
#include "platform/http_client.hpp"

namespace velmorant {

// When a scan may launch the app; it is launched at most once.
enum class LaunchWhen { never, beforeFirstScan, afterFirstEmptyScan };

// How one search for the app runs: startup's discovery, startup's wait for an
// override port, and a recovery differ only in these.
struct ScanPolicy {
    PortList ports;
    LaunchWhen launch = LaunchWhen::never;
    // Logged just before the launch.
    std::string_view launchNotice;
    Seconds window{0.0};
    // The window counts from the moment the launch command has returned;
    // otherwise from the start of the search, checked before the first scan.
    bool windowFromLaunch = false;
};

// How a startup discovery ended.
struct DiscoveryOutcome {
    enum class Kind { found, notFound, signedOut, turnedOff };
    Kind kind = Kind::notFound;
    std::int64_t port = 0;
};

class AppFinder final : public AppLocator {
public:
    AppFinder(HttpClient& http, const Config& config) : http_(http), config_(config) {}

    // The app's status on one port, or nothing: no answer within the status
    // timeout, not 200, not a readable status, or another program (app other
    // than "velmorant"). Never logs; the token is never sent here.
    boost::asio::awaitable<std::optional<ServerStatus>> probeStatus(std::int64_t port);

    // Scans the policy's ports until one gives a status or the window ends,
    // launching the app as the policy says, with a pause between scans. A
    // scan that has begun is never cut short by the window.
    boost::asio::awaitable<std::optional<FoundApp>> search(const ScanPolicy& policy);

    // Startup's discovery on the candidate ports: launches the app once after
    // the first empty scan when auto-launch is allowed, within `window`;
    // without auto-launch it looks for three seconds.
    boost::asio::awaitable<DiscoveryOutcome> discover(Seconds window);

    boost::asio::awaitable<std::optional<FoundApp>> findAgain() override;

    // Starts the app through the launch command and waits for the command to
    // end (not for the app to be ready). Failures are ignored.
    void launchHostApp();

private:
    boost::asio::awaitable<std::optional<FoundApp>> scanOnce(const PortList& ports);

    HttpClient& http_;
    const Config& config_;
};

}  // namespace velmorant
