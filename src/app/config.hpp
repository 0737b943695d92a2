#pragma once
// The connector's whole configuration, read from the environment once at
// start. The client's connector configuration sets the variables; the
// command line holds only --help and --version, and no file is read. Values
// are used as they are: nothing is trimmed, and comparisons are exact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/timings.hpp"

namespace velmorant {

// Loopback ports, scanned from first to last.
using PortList = std::vector<std::int64_t>;

// The ten loopback ports on which the app's MCP server may listen: 48620 to
// 48629, ascending.
PortList candidatePorts();

namespace env {
inline constexpr const char* diag = "VELMORANT_MCP_DIAG";
inline constexpr const char* token = "VELMORANT_MCP_TOKEN";
inline constexpr const char* port = "VELMORANT_MCP_PORT";
inline constexpr const char* autolaunch = "VELMORANT_MCP_AUTOLAUNCH";
inline constexpr const char* appPath = "VELMORANT_APP_PATH";
}  // namespace env

// Why a VELMORANT_MCP_PORT value is not a port.
enum class PortRefusal { notANumber, hasSpaces, tooLarge };

// A VELMORANT_MCP_PORT value that is ignored, as it was given.
struct IgnoredPort {
    std::string value;
    PortRefusal why = PortRefusal::notANumber;
};

struct Config {
    // VELMORANT_MCP_DIAG is set, to any value (the empty one too): report
    // which candidate port answers, in which state, and end.
    bool diagnostic = false;
    // VELMORANT_MCP_TOKEN: the pairing token, sent to the MCP endpoint as a
    // bearer credential (never to the status endpoint); empty when unset, and
    // then no credential is sent.
    std::string token;
    // VELMORANT_MCP_PORT, when it is a port by `parsePort`: the app is looked
    // for on this port alone. A value that is not a port counts as unset.
    std::optional<std::int64_t> overridePort;
    // VELMORANT_MCP_PORT set to a value that is not a port (the empty value
    // and an unfilled placeholder aside, which mean unset): discovery runs,
    // and the user is told why.
    std::optional<IgnoredPort> ignoredPort;
    // VELMORANT_MCP_AUTOLAUNCH is exactly "1": startup may launch the app.
    bool autolaunch = false;
    // VELMORANT_APP_PATH: what a launch opens when it names an existing file
    // or folder; otherwise the app is opened by its bundle identifier.
    std::optional<std::string> appPath;

    // Fixed in the shipped binary; only test builds change them.
    std::string launchCommand = "/usr/bin/open";
    Timings timings;
    PortList candidatePorts = velmorant::candidatePorts();

    static Config fromEnvironment(const Environment& environment);

    // Where the app is looked for again after it went away: the override port
    // alone when one is set, otherwise the candidate ports.
    PortList appPorts() const { return overridePort ? PortList{*overridePort} : candidatePorts; }
};

// An optional sign, then one or more ASCII digits, fitting a signed 64-bit
// integer. Nothing else: no spaces, no grouping, no prefix. No range check.
std::optional<std::int64_t> parsePort(std::string_view text);

// A desktop-extension host passes a setting the user left empty, that has no
// default, as its own placeholder ("${user_config.port}"): the same as unset.
bool isUnfilledSetting(std::string_view text);

// Why `parsePort` refuses the text.
PortRefusal portRefusal(std::string_view text);

// Whether "http://127.0.0.1:{port}/..." is a URL: a port is digits only, so
// a negative number forms none. A number above 65535 does; the HTTP client
// refuses it when it is used.
constexpr bool formsUrl(std::int64_t port) { return port >= 0; }

// An override port that forms a URL but names no TCP port: 0, or above
// 65535. Startup ends for it rather than relay to a port nothing can listen
// on. (A negative one forms no URL and ends startup at the connect step.)
constexpr bool outsidePortRange(std::int64_t port) { return port == 0 || port > 65535; }

}  // namespace velmorant
