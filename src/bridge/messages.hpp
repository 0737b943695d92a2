#pragma once
// What the Bridge tells the client and the user.
#include <string>
#include <string_view>

namespace velmorant::bridgeText {

inline constexpr std::string_view sessionLost =
    "Velmorant restarted and the session was lost — please retry (a reconnect starts a fresh session).";
inline constexpr std::string_view tokenRejected =
    "Velmorant rejected this connector's pairing token. Reinstall the extension from Velmorant's Settings ▸ Agents "
    "(Install for Claude Desktop…) to re-pair.";
// The app's 401 when no token was set (VELMORANT_MCP_TOKEN unset or empty).
inline constexpr std::string_view tokenMissing =
    "Velmorant refused this connector: no pairing token is set. Copy the token from Velmorant's Settings ▸ Agents "
    "into VELMORANT_MCP_TOKEN in this MCP server's env, then reconnect.";
inline constexpr std::string_view unavailablePrefix = "MCP is currently unavailable: ";
inline constexpr std::string_view unavailableDefault = "turned off in Velmorant's Settings ▸ Agents";
// A request whose answer (below 400) ended without any response in it.
inline constexpr std::string_view noResult = "Velmorant ended its answer without a result";

// Sent to the app after a replayed "initialize".
inline constexpr std::string_view initializedNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Told to the client after a recovery, in this order.
inline constexpr std::string_view listChanged[] = {
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
    R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})",
    R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})",
};

// A message of the stateless revision whose headers cannot be formed; it is
// not sent.
inline constexpr std::string_view versionNotHeader =
    "Not sent to Velmorant: the protocol version in _meta cannot be sent as an MCP-Protocol-Version header";
inline constexpr std::string_view methodNotHeader =
    "Not sent to Velmorant: the method cannot be sent as an Mcp-Method header";
inline std::string toolRejected(std::string_view tool, std::string_view reason) {
    return "Not sent to Velmorant: the tool \"" + std::string(tool) +
           "\" was listed with an invalid x-mcp-header declaration (" + std::string(reason) + ")";
}
inline std::string notSent(std::string_view reason) { return "not sent: " + std::string(reason); }

inline std::string serverAnswered(int code, std::string_view body) {
    return "server answered " + std::to_string(code) + ": " + std::string(body);
}
inline std::string httpError(int code, std::string_view body) {
    return "Velmorant MCP error (HTTP " + std::to_string(code) + "): " + std::string(body);
}
inline std::string forwardFailed(std::string_view error) { return "forward failed: " + std::string(error); }
inline std::string unreachable(std::string_view error) { return "Could not reach Velmorant: " + std::string(error); }
inline std::string reconnectedAfter(std::string_view failure) { return "reconnected after: " + std::string(failure); }

}  // namespace velmorant::bridgeText
