#include "entry/entry.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_finder.hpp"
#include "app/messages.hpp"
#include "bridge/bridge.hpp"
#include "bridge/input_relay.hpp"
#include "entry/exit_status.hpp"
#include "entry/messages.hpp"
#include "entry/opening_request.hpp"
#include "entry/version.hpp"
#include "platform/completion.hpp"
#include "platform/std_streams.hpp"
#include "platform/stdin_reader.hpp"

namespace velmorant {

namespace asio = boost::asio;

namespace {

// Everything the process keeps until it ends. It outlives every coroutine,
// because the process ends with these objects still in place: nothing that
// a coroutine still holds is ever freed.
struct Connector {
    explicit Connector(const Config& config) : config(config) {}

    const Config& config;
    asio::io_context io{1};
    HttpClient http{io.get_executor()};
    AppFinder finder{http, config};
    std::optional<Bridge> bridge;
    std::optional<StdinReader> input;
    std::optional<InputRelay> relay;
};

// Reports the first candidate port that answers.
asio::awaitable<ExitStatus> runDiagnostic(Connector& c) {
    log(entryText::diagVersion(connectorVersion));
    const auto& ports = c.config.candidatePorts;
    for (const std::int64_t port : ports) {
        if (auto status = co_await c.finder.probeStatus(port)) {
            log(entryText::diagFound(port, status->state, status->version.value_or("-")));
            co_return ExitStatus::ok;
        }
    }
    log(entryText::diagNone(ports.front(), ports.back()));
    co_return ExitStatus::ok;
}

// The override port is used whatever the app answers there; a silent one is
// waited for only when a launch is allowed.
asio::awaitable<void> awaitOverridePort(Connector& c, std::int64_t port) {
    if (co_await c.finder.probeStatus(port)) co_return;
    if (!c.config.autolaunch) {
        log(entryText::overrideNotLaunching(port));
        co_return;
    }
    const std::string notice = appText::overrideLaunching(port);
    ScanPolicy policy;
    policy.ports = {port};
    policy.launch = LaunchWhen::beforeFirstScan;
    policy.launchNotice = notice;
    policy.window = c.config.timings.startupLaunchWindow;
    policy.windowFromLaunch = true;
    co_await c.finder.search(policy);
}

// Why startup gives up.
using StartupFailure = std::string;

// The port to connect to, or why startup gives up.
asio::awaitable<std::variant<std::int64_t, StartupFailure>> choosePort(Connector& c) {
    if (const auto port = c.config.overridePort) {
        if (outsidePortRange(*port)) co_return entryText::portOutOfRange(*port);
        co_await awaitOverridePort(c, *port);
        co_return *port;
    }
    const auto outcome = co_await c.finder.discover(c.config.timings.startupLaunchWindow);
    switch (outcome.kind) {
        case DiscoveryOutcome::Kind::found: co_return outcome.port;
        case DiscoveryOutcome::Kind::notFound: co_return StartupFailure(entryText::notRunning);
        case DiscoveryOutcome::Kind::signedOut: co_return StartupFailure(entryText::signedOut);
        case DiscoveryOutcome::Kind::turnedOff: break;
    }
    co_return StartupFailure(entryText::turnedOff);
}

// What the settings would silently get wrong.
void noteSettings(const Config& config) {
    if (config.token.empty()) log(entryText::tokenUnset);
    if (config.ignoredPort) {
        log(entryText::portIgnored(*config.ignoredPort, config.candidatePorts.front(), config.candidatePorts.back()));
    }
}

void inputStranded(const char* what) noexcept;

// Startup gives up: the reason goes to standard error and, when the client's
// opening request comes in time, to the client as the answer to it.
asio::awaitable<ExitStatus> giveUp(Connector& c, std::string_view reason) {
    log(reason);
    auto& input = c.input.emplace(co_await asio::this_coro::executor, 0, inputStranded);
    co_await answerOpeningRequest(input, reason, c.config.timings.openingRequestWait);
    co_return ExitStatus::startupFailed;
}

asio::awaitable<ExitStatus> mainSequence(Connector& c) {
    if (c.config.diagnostic) co_return co_await runDiagnostic(c);

    noteSettings(c.config);
    const auto chosen = co_await choosePort(c);
    if (const auto* reason = std::get_if<StartupFailure>(&chosen)) co_return co_await giveUp(c, *reason);
    const std::int64_t port = std::get<std::int64_t>(chosen);
    log(entryText::connected(port));
    if (!formsUrl(port)) co_return co_await giveUp(c, entryText::invalidEndpoint);

    const auto executor = co_await asio::this_coro::executor;
    auto& bridge = c.bridge.emplace(executor, c.http, c.finder, Endpoint{port}, c.config.token, c.config.timings);
    // Standard input is read only from here on: lines written while startup
    // looked for the app wait in the pipe.
    auto& input = c.input.emplace(executor, 0, inputStranded);
    auto& relay = c.relay.emplace(bridge, c.config.timings);
    // How MCP clients stop a server that has not exited: it ends the way the
    // end of input does, the session closed, instead of leaving it open in
    // the app.
    asio::signal_set signals(executor, SIGTERM, SIGINT, SIGHUP);
    signals.async_wait([&](const boost::system::error_code& error, int signal) {
        if (error) return;
        log(entryText::stoppedBy(signal));
        asio::post(bridge.strand(), [&relay] { relay.stop(); });
    });
    if (const auto error = co_await asio::co_spawn(bridge.strand(), relay.run(input), asio::use_awaitable)) {
        log(entryText::inputFailed(error.message()));
        co_return ExitStatus::inputFailed;
    }

    // Every stream is closed by now (the exit does not wait for them to
    // notice); the session is closed, waited for only briefly.
    co_await asio::co_spawn(bridge.strand(), bridge.close(), asio::use_awaitable);
    log(entryText::bridgeClosed);
    co_return ExitStatus::ok;
}

[[noreturn]] void endProcess(ExitStatus status) {
    // Nothing is buffered anywhere, so nothing is lost; a standalone stream
    // still open is simply dropped.
    std::_Exit(static_cast<int>(status));
}

// The reading thread failed and cannot wake the event loop: the same end as
// any internal error, from that thread. Allocates nothing.
void inputStranded(const char* what) noexcept {
    log(entryText::internalErrorPrefix, what);
    endProcess(ExitStatus::internalError);
}

}  // namespace

void runConnector(ConfigReader readConfig, const CommandLine& commandLine) {
    ignoreBrokenPipes();
    switch (commandLine.action) {
        case CommandLine::Action::run: break;
        case CommandLine::Action::version: writeWhole(1, versionText()); endProcess(ExitStatus::ok);
        case CommandLine::Action::help: writeWhole(1, helpText()); endProcess(ExitStatus::ok);
        case CommandLine::Action::refuse:
            log(entryText::unknownArgument(commandLine.unknown));
            endProcess(ExitStatus::badArgument);
    }
    ExitStatus result = ExitStatus::internalError;
    try {
        // Kept until the process ends, as everything that refers to it.
        const Config config = readConfig();
        // With descriptor 0 closed, our first socket would take its number and
        // be read as the client's input.
        if (!config.diagnostic) {
            if (const auto error = checkStdinOpen()) {
                log(entryText::inputFailed(error.message()));
                endProcess(ExitStatus::inputFailed);
            }
        }
        // Never destroyed: the process ends with it in place.
        auto* connector = new Connector(config);
        asio::co_spawn(connector->io, mainSequence(*connector), [&](std::exception_ptr error, ExitStatus status) {
            rethrowAtTop(error);
            result = status;
            connector->io.stop();
        });
        connector->io.run();
        endProcess(result);
    } catch (const std::exception& error) {
        log(entryText::internalErrorPrefix, error.what());
    } catch (...) {
        log(entryText::internalErrorPrefix, "unknown exception");
    }
    endProcess(ExitStatus::internalError);
}

}  // namespace velmorant
