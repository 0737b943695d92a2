/*
 * Finds the app by asking loopback ports for /status and starts the app when that is allowed.
 * probeStatus checks a single port, and scanOnce walks the candidate list in order, stopping at
 * the first accepted answer. discover repeats scans with a pause between them until a wall-clock
 * deadline, launching the app at most once. discoverServer turns the outcome into a port and
 * token, or ends the process on a signed-out or turned-off app. The deadline uses the caller's
 * timeout only when auto-launch is allowed; otherwise it uses the fixed no-launch window.
 */
#include "startup/host_app.hpp"

#include <chrono>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child_process.hpp"
#include "platform/process_exit.hpp"
#include "platform/std_streams.hpp"
#include "startup/messages.hpp"

namespace velmorant {

namespace asio = boost::asio;
using WallClock = std::chrono::system_clock;

asio::awaitable<std::optional<ServerStatus>> HostApp::probeStatus(std::int64_t port) {
    // A port that cannot form a URL (a negative one) is never asked.
    if (!parseLoopbackUrl(statusText(port), port)) co_return std::nullopt;
    HttpRequest request;
    request.method = boost::beast::http::verb::get;
    request.port = port;
    request.target = "/status";
    // The whole exchange, from connecting to headers, is bounded by the status timeout.
    auto [ec, exchange] = co_await http_.open(std::move(request), HttpTimeout::whole(settings_.timings.statusTimeout));
    // A non-200 answer, such as 503 or a redirect, is rejected before its body is read.
    if (ec || exchange->status() != 200) co_return std::nullopt;
    std::string body;
    if (co_await exchange->readAll(body)) co_return std::nullopt;
    auto status = decodeServerStatus(body);
    // A readable status from another program is rejected, so the scan moves on to the next port
    // instead of stopping there.
    if (!status || status->app != "velmorant") co_return std::nullopt;
    co_return status;
}

asio::awaitable<std::optional<std::pair<std::int64_t, ServerStatus>>> HostApp::scanOnce() {
    // If the app sits on 48622, then 48620 and 48621 are each probed first and must fail or time
    // out.
    for (const std::int64_t port : ports_) {
        if (auto status = co_await probeStatus(port)) co_return std::make_pair(port, std::move(*status));
    }
    co_return std::nullopt;
}

asio::awaitable<void> HostApp::pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, settings_.timings.scanPause);
    // A pause cut short counts as a full one.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<DiscoveryOutcome> HostApp::discover(Seconds timeout) {
    const bool autolaunch = autolaunchAllowed(environment_);
    const Seconds window = autolaunch ? timeout : settings_.timings.discoveryWindowWithoutLaunch;
    // The deadline is checked only between scans, so a scan that starts just before it runs to the
    // end; the total can overrun the window by up to one full scan plus one pause.
    const auto deadline = WallClock::now() + std::chrono::duration_cast<WallClock::duration>(window);
    bool launched = false;
    while (WallClock::now() < deadline) {
        if (auto found = co_await scanOnce()) {
            const auto& [port, status] = *found;
            // Only "running" yields a usable port, together with the token from the environment.
            if (status.state == "running") co_return DiscoveryOutcome{DiscoveryOutcome::Kind::found, port, pairingToken(environment_)};
            if (status.state == "signed_out") co_return DiscoveryOutcome{DiscoveryOutcome::Kind::signedOut, port, {}};
            // Any state other than running or signed_out counts as turned off.
            co_return DiscoveryOutcome{DiscoveryOutcome::Kind::turnedOff, port, {}};
        }
        // The launch comes after the first empty scan, never before it, and happens at most once
        // per discover call.
        if (autolaunch && !launched) {
            log(startupText::launching);
            launchHostApp();
            launched = true;
        }
        co_await pause();
    }
    // The default outcome is notFound on port 0.
    co_return DiscoveryOutcome{};
}

asio::awaitable<std::optional<std::pair<std::int64_t, std::string>>> HostApp::discoverServer(Seconds timeout) {
    auto outcome = co_await discover(timeout);
    switch (outcome.kind) {
        case DiscoveryOutcome::Kind::found: co_return std::make_pair(outcome.port, std::move(outcome.token));
        case DiscoveryOutcome::Kind::notFound: co_return std::nullopt;
        case DiscoveryOutcome::Kind::signedOut:
            log(startupText::signedOut);
            endProcess(ExitStatus::startupFailed);
        case DiscoveryOutcome::Kind::turnedOff:
            log(startupText::turnedOff);
            endProcess(ExitStatus::startupFailed);
    }
    co_return std::nullopt;
}

void HostApp::launchHostApp() {
    std::vector<std::string> args{"-g", "-b", "orvexa.Quillmarsh"};
    // The given path replaces the default arguments only when it is non-empty and stat succeeds on
    // it; otherwise the default is used and nothing is logged.
    if (auto path = environment_.get(env::appPath); path && !path->empty()) {
        struct stat info;
        if (::stat(path->c_str(), &info) == 0) args = {"-g", *path};
    }
    runAndWait(settings_.launchCommand, args);
}

}  // namespace velmorant
