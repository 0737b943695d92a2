#pragma once
// What the entry tells the user on standard error.
#include <cstdint>
#include <string>
#include <string_view>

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

inline std::string inputFailed(std::string_view error) {
    return "standard input failed: " + std::string(error);
}

// Followed by what went wrong, e.g. "std::bad_alloc"; written without
// building the line, since memory may have run out.
inline constexpr std::string_view internalErrorPrefix = "internal error: ";

}  // namespace velmorant::entryText
