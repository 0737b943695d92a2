/*
 * Runs the whole connector on one single-threaded io_context that drives a single detached
 * coroutine, mainSequence. That coroutine either runs the diagnostic scan or settles on a port:
 * the override variable when it parses, otherwise discovery through HostApp. It then builds the
 * Bridge, the standard-input reader and the InputRelay on the same executor and relays lines until
 * input ends. HostApp keeps references to the HTTP client, environment, settings and port list,
 * which is why all of them are locals of runConnector that live until io.run() returns.
 */
#include "startup/entry.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/bridge.hpp"
#include "platform/process_exit.hpp"
#include "platform/std_streams.hpp"
#include "startup/config.hpp"
#include "startup/host_app.hpp"
#include "startup/input_relay.hpp"
#include "startup/messages.hpp"

namespace velmorant {

namespace asio = boost::asio;
using WallClock = std::chrono::system_clock;

namespace {

// Reports the first candidate port that answers, and ends the process.
asio::awaitable<void> runDiagnostic(HostApp& host) {
    // Ports are tried in list order, and the first one that answers is the one reported.
    const auto& ports = host.candidatePorts();
    for (const std::int64_t port : ports) {
        if (auto status = co_await host.probeStatus(port)) {
            log(startupText::diagFound(port, status->state, status->version.value_or("-")));
            endProcess(ExitStatus::ok);
        }
    }
    // When no port answers, the message names the scanned range by its ends; with
    // buildCandidatePorts these are 48620 and 48629.
    log(startupText::diagNone(ports.front(), ports.back()));
    endProcess(ExitStatus::ok);
}

// The override port is used whatever the app answers there; a silent one is
// waited for only when a launch is allowed.
asio::awaitable<void> awaitOverridePort(HostApp& host, const Environment& environment, std::int64_t port) {
    // Any status that probeStatus accepts ends the wait, whatever its state; unlike discover, a
    // signed-out or turned-off app is not rejected here.
    if (co_await host.probeStatus(port)) co_return;
    if (!autolaunchAllowed(environment)) {
        log(startupText::overrideNotLaunching(port));
        co_return;
    }
    log(startupText::overrideLaunching(port));
    host.launchHostApp();
    const auto deadline =
        WallClock::now() + std::chrono::duration_cast<WallClock::duration>(host.settings().timings.startupLaunchWindow);
    // When the window runs out without an answer, the coroutine returns anyway and the caller goes
    // on with the same port.
    while (WallClock::now() < deadline) {
        if (co_await host.probeStatus(port)) co_return;
        co_await host.pause();
    }
}

asio::awaitable<void> mainSequence(HttpClient& http, HostApp& host, const Environment& environment) {
    // Each path through runDiagnostic ends in endProcess.
    if (environment.has(env::diag)) co_await runDiagnostic(host);

    // With an override port, this environment token is the one the Bridge gets; discovery hands
    // back its own token instead.
    std::string token = pairingToken(environment);
    std::int64_t port = 0;
    const auto overridePort = environment.get(env::port);
    // An override that does not parse, such as "48620x" or an empty value, falls back to discovery
    // and logs nothing.
    if (auto parsed = overridePort ? parsePort(*overridePort) : std::nullopt) {
        port = *parsed;
        co_await awaitOverridePort(host, environment, port);
    } else {
        auto found = co_await host.discoverServer(host.settings().timings.startupLaunchWindow);
        if (!found) {
            log(startupText::notRunning);
            endProcess(ExitStatus::startupFailed);
        }
        port = found->first;
        token = std::move(found->second);
    }

    log(startupText::connected(port));
    // A negative override such as "-5" parses, but it yields no URL here and ends in
    // invalidEndpoint.
    auto endpoint = parseLoopbackUrl(endpointText(port), port);
    if (!endpoint) {
        log(startupText::invalidEndpoint);
        endProcess(ExitStatus::startupFailed);
    }

    const auto executor = co_await asio::this_coro::executor;
    Bridge bridge(executor, http, host, std::move(*endpoint), std::move(token));
    StdinLines input(executor);
    InputRelay relay(bridge, executor);
    co_await relay.run(input);

    // The stream is asked to stop; the exit does not wait for it.
    co_await asio::co_spawn(
        bridge.strand(), [&bridge]() -> asio::awaitable<void> { bridge.cancelStandalonePump(); co_return; },
        asio::use_awaitable);
    log(startupText::bridgeClosed);
    endProcess(ExitStatus::ok);
}

}  // namespace

int runConnector(const Settings& settings) {
    ignoreBrokenPipes();
    const PortList candidatePorts = buildCandidatePorts();
    const Environment environment = Environment::fromProcess();
    asio::io_context io(1);
    HttpClient http(io.get_executor());
    HostApp host(http, environment, settings, candidatePorts);
    // With detached, the coroutine's outcome, including any exception, goes unobserved here.
    asio::co_spawn(io, mainSequence(http, host, environment), asio::detached);
    io.run();
    return 0;
}

}  // namespace velmorant
