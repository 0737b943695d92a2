#pragma once
// What the entry tells the user on standard error.
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "platform/json_message.hpp"

namespace velmorant::entryText {

inline constexpr std::string_view signedOut = "Velmorant is signed out — sign in, then reconnect.";
inline constexpr std::string_view turnedOff =
    "The MCP server is turned off in Velmorant (Settings ▸ Agents). Turn it on, then reconnect.";
inline constexpr std::string_view notRunning =
    "Velmorant isn't running. Open Velmorant, then reconnect this MCP server (in Claude Code: /mcp → velmorant → "
    "reconnect). Startup never launches the app; set VELMORANT_MCP_AUTOLAUNCH=1 in the connector env to restore "
    "auto-launch.";
inline constexpr std::string_view invalidEndpoint = "Invalid endpoint URL";
inline constexpr std::string_view bridgeClosed = "Bridge closed";

inline std::string connected(std::int64_t port) { return "Connected to Velmorant on port " + std::to_string(port); }

inline std::string overrideNotLaunching(std::int64_t port) {
    return "Override endpoint 127.0.0.1:" + std::to_string(port) +
           " not responding — not launching the app (startup never auto-launches; set VELMORANT_MCP_AUTOLAUNCH=1 to "
           "restore).";
}

inline std::string diagFound(std::int64_t port, std::string_view state, std::string_view version) {
    return "diag: server on port " + std::to_string(port) + ", state = " + std::string(state) +
           ", version = " + std::string(version);
}

inline std::string diagNone(std::int64_t first, std::int64_t last) {
    return "diag: no Velmorant MCP server answering on ports " + std::to_string(first) + "-" + std::to_string(last);
}

// A signal asked the connector to stop (SIGTERM, SIGINT or SIGHUP).
inline std::string stoppedBy(int signal) {
    const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "a signal";
    return std::string("stopping on ") + name;
}

// At startup, when VELMORANT_MCP_TOKEN is unset or empty.
inline constexpr std::string_view tokenUnset =
    "VELMORANT_MCP_TOKEN is not set, so Velmorant will refuse this connector's requests: copy the pairing token "
    "from Velmorant's Settings ▸ Agents into this MCP server's env.";

// A VELMORANT_MCP_PORT value that is not a port; discovery runs instead. The
// value is shown as a JSON string, so that spaces and control characters show.
inline std::string portIgnored(const IgnoredPort& ignored, std::int64_t first, std::int64_t last) {
    std::string why;
    switch (ignored.why) {
        case PortRefusal::hasSpaces: why = "it contains spaces"; break;
        case PortRefusal::tooLarge: why = "the number is too large"; break;
        case PortRefusal::notANumber: why = "it is not a number"; break;
    }
    return "VELMORANT_MCP_PORT " + jsonString(ignored.value) + " is ignored: " + why +
           " (a port is digits only, such as 48625). Looking for Velmorant on ports " + std::to_string(first) + "-" +
           std::to_string(last) + " instead.";
}

// A VELMORANT_MCP_PORT number that names no TCP port (0, above 65535): startup ends.
inline std::string portOutOfRange(std::int64_t port) {
    return "VELMORANT_MCP_PORT is " + std::to_string(port) +
           ", which is not a port: set it to a number from 1 to 65535, or leave it unset to find Velmorant by "
           "itself.";
}

// The diagnostic mode's first line: which connector is answering.
inline std::string diagVersion(std::string_view version) { return "diag: velmorant-mcp " + std::string(version); }

// Any command-line argument but --help and --version.
inline std::string unknownArgument(std::string_view argument) {
    return "unknown argument " + jsonString(argument) +
           ": velmorant-mcp takes only --help or --version; it is set up through environment variables (see --help).";
}

inline std::string inputFailed(std::string_view error) {
    return "standard input failed: " + std::string(error);
}

// Followed by what went wrong, e.g. "std::bad_alloc"; written without
// building the line, since memory may have run out.
inline constexpr std::string_view internalErrorPrefix = "internal error: ";

}  // namespace velmorant::entryText
