/*
 * Finds the app's status server on loopback ports, and launches the app when it is not found.
 * probeStatus asks one port for /status and accepts only a decoded status whose app is
 * "velmorant". scanOnce walks a port list and stops at the first such answer. search repeats
 * scans, with a pause between them, until it finds the app or passes a deadline, and it launches
 * the app at most once, as its ScanPolicy says. discover and findAgain differ only in the policy
 * they build for search; discover also maps the reported state to an outcome.
 */
#include "app/app_finder.hpp"

#include <chrono>
#include <sys/stat.h>


#include "app/messages.hpp"
#include "platform/child_process.hpp"
#include "platform/pause.hpp"
#include "platform/std_streams.hpp"

namespace velmorant {

namespace asio = boost::asio;
using WallClock = std::chrono::system_clock;

asio::awaitable<std::optional<ServerStatus>> AppFinder::probeStatus(std::int64_t port) {
    // A port that cannot form a URL (a negative one) is never asked.
    if (!formsUrl(port)) co_return std::nullopt;
    HttpRequest request;
    request.method = boost::beast::http::verb::get;
    request.port = port;
    request.target = "/status";
    // The whole exchange is bounded by the status timeout; an error, or any status other than 200,
    // counts as no app on this port.
    auto [ec, exchange] = co_await http_.open(std::move(request), HttpTimeout::whole(config_.timings.statusTimeout));
    if (ec || exchange->status() != 200) co_return std::nullopt;
    std::string body;
    if (co_await exchange->readAll(body)) co_return std::nullopt;
    auto status = decodeServerStatus(body);
    if (!status || status->app != "velmorant") co_return std::nullopt;
    co_return status;
}

asio::awaitable<std::optional<FoundApp>> AppFinder::scanOnce(const PortList& ports) {
    for (const std::int64_t port : ports) {
        // Ports are tried in list order, so if 48620 and 48621 both answer, 48620 is the one
        // found.
        if (auto status = co_await probeStatus(port)) co_return FoundApp{port, std::move(*status)};
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<FoundApp>> AppFinder::search(const ScanPolicy& policy) {
    const auto windowEnd = [&policy] {
        return WallClock::now() + std::chrono::duration_cast<WallClock::duration>(policy.window);
    };
    std::optional<WallClock::time_point> deadline;
    // When the window counts from the launch, no deadline applies until the launch sets one.
    if (!policy.windowFromLaunch) deadline = windowEnd();
    bool launched = false;
    const auto launch = [&] {
        log(policy.launchNotice);
        launchHostApp();
        launched = true;
        if (policy.windowFromLaunch) deadline = windowEnd();
    };
    if (policy.launch == LaunchWhen::beforeFirstScan) launch();
    for (;;) {
        // The deadline is checked before each scan and never during one, so a scan that starts
        // just before the deadline runs to its end; with a zero window counted from the start, no
        // scan runs at all.
        if (deadline && !(WallClock::now() < *deadline)) co_return std::nullopt;
        if (auto found = co_await scanOnce(policy.ports)) co_return found;
        // The launched flag keeps this to one launch, however many scans come back empty.
        if (policy.launch == LaunchWhen::afterFirstEmptyScan && !launched) launch();
        co_await pauseFor(config_.timings.scanPause);
    }
}

asio::awaitable<DiscoveryOutcome> AppFinder::discover(Seconds window) {
    ScanPolicy policy;
    policy.ports = config_.candidatePorts;
    // Without auto-launch the fixed window applies, and the caller's window is ignored.
    policy.window = config_.timings.discoveryWindowWithoutLaunch;
    if (config_.autolaunch) {
        policy.launch = LaunchWhen::afterFirstEmptyScan;
        policy.launchNotice = appText::launching;
        policy.window = window;
    }
    auto found = co_await search(policy);
    if (!found) co_return DiscoveryOutcome{};
    const auto& state = found->status.state;
    if (state == "running") co_return DiscoveryOutcome{DiscoveryOutcome::Kind::found, found->port};
    if (state == "signed_out") co_return DiscoveryOutcome{DiscoveryOutcome::Kind::signedOut, found->port};
    // Any state other than these two, including an unknown one, is reported as turned off.
    co_return DiscoveryOutcome{DiscoveryOutcome::Kind::turnedOff, found->port};
}

asio::awaitable<std::optional<FoundApp>> AppFinder::findAgain() {
    // Where startup looked: the override port alone, when there is one.
    // Relaunched whatever auto-launch says: the app was there before.
    ScanPolicy policy;
    policy.ports = config_.appPorts();
    policy.launch = LaunchWhen::afterFirstEmptyScan;
    policy.launchNotice = appText::relaunching;
    policy.window = config_.timings.recoveryWindow;
    policy.windowFromLaunch = true;
    co_return co_await search(policy);
}

void AppFinder::launchHostApp() {
    std::vector<std::string> args{"-g", "-b", "orvexa.Quillmarsh"};
    if (const auto& path = config_.appPath; path && !path->empty()) {
        struct stat info;
        // An existing path replaces the bundle-identifier arguments; a path that stat cannot reach
        // leaves the app to be opened by bundle identifier.
        if (::stat(path->c_str(), &info) == 0) args = {"-g", *path};
    }
    runAndWait(config_.launchCommand, args);
}

}  // namespace velmorant
