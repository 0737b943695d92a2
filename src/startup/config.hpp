#pragma once
// The connector's configuration: the candidate ports and the environment
// variables that the client's connector configuration sets.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "platform/environment.hpp"

namespace velmorant {

// The ten loopback ports on which the app's MCP server may listen, scanned
// from first to last.
using PortList = std::array<std::int64_t, 10>;
PortList buildCandidatePorts();

namespace env {
inline const std::string diag = "VELMORANT_MCP_DIAG";
inline const std::string token = "VELMORANT_MCP_TOKEN";
inline const std::string port = "VELMORANT_MCP_PORT";
inline const std::string autolaunch = "VELMORANT_MCP_AUTOLAUNCH";
inline const std::string appPath = "VELMORANT_APP_PATH";
}  // namespace env

// An optional sign, then one or more ASCII digits, fitting a signed 64-bit
// integer. Nothing else: no spaces, no grouping, no prefix. No range check.
std::optional<std::int64_t> parsePort(std::string_view text);

// Auto-launch is allowed only by the exact text "1".
bool autolaunchAllowed(const Environment& environment);

// The pairing token; empty when unset.
std::string pairingToken(const Environment& environment);

// "http://127.0.0.1:{port}/mcp" and "http://127.0.0.1:{port}/status".
std::string endpointText(std::int64_t port);
std::string statusText(std::int64_t port);

// The text parsed as a URL whose port is exactly the given number in plain
// decimal; nothing when no valid URL has that port (a negative one).
std::optional<boost::urls::url> parseLoopbackUrl(const std::string& text, std::int64_t port);

}  // namespace velmorant
