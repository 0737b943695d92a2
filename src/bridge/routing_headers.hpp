#pragma once
// The request headers of the stateless MCP revision (2026-07-28 and later).
//
// A client message of that era names its protocol version in
// params._meta["io.modelcontextprotocol/protocolVersion"], and its POST must
// mirror parts of the body into headers so that the app (and anything in
// between) can route it without reading the body. They are derived from the
// message's own bytes, in this order:
//
//   MCP-Protocol-Version  the envelope's version (never one an earlier
//                         "initialize" settled on)
//   Mcp-Method            the method
//   Mcp-Name              for tools/call and prompts/get params.name, for
//                         resources/read params.uri, for tasks/get,
//                         tasks/update and tasks/cancel params.taskId; left
//                         out when that member is not a string
//   Mcp-Param-{Name}      for tools/call, each argument that the tool's input
//                         schema marks with "x-mcp-header": {Name}, in the
//                         schema's order; left out when the argument is
//                         absent, null, not a string, boolean or number, or
//                         an integer beyond 2^53 - 1
//
// Mcp-Name and Mcp-Param-* values that are not plain header text (anything
// but visible ASCII, space and inner tabs; leading or trailing blanks; empty;
// or a value that looks like the encoding itself) go as
// "=?base64?{Base64 of the UTF-8}?=". So no body value can add or split a
// header: CR, LF and NUL never reach the wire. A version or method that is
// not plain header text has no such encoding: the message is refused.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/client_message.hpp"

namespace velmorant {

using HeaderField = std::pair<std::string, std::string>;

// What to send with one client message.
struct RoutingHeaders {
    // The message is of the stateless era: the headers below replace the
    // version learned from "initialize".
    bool stateless = false;
    std::vector<HeaderField> headers;
    // Set when a header cannot be formed: the reason, for the client's error
    // object. Nothing is sent then.
    std::optional<std::string> refusal;
};

// One argument a tool's input schema mirrors into a header.
struct ParamHeader {
    std::vector<std::string> path;  // the chain of "properties" keys to the argument
    std::string name;               // the {Name} of Mcp-Param-{Name}, as declared
};

// What the connector knows of each tool's header arguments, learned from the
// tools/list answers it relays.
//
// Pages: a tools/list request without a cursor starts a new list, and its
// answer replaces everything known; the answer to a request with a cursor (a
// later page of that list) adds its tools, replacing an earlier entry of the
// same name. A tool whose "x-mcp-header" declarations break the revision's
// rules (not a token, not unique, on a non-primitive or unreachable property)
// is kept as rejected: the revision excludes it, so a call to it is refused.
class ToolHeaderSchemas {
public:
    struct Tool {
        std::vector<ParamHeader> params;
        std::optional<std::string> rejected;  // why its declarations are invalid
    };

    // Learns from one answer line the app sent for `request` when the request
    // is tools/list and the line its result. Any other request costs nothing.
    void learn(const ClientMessage& request, std::string_view answer);

    const Tool* find(std::string_view name) const;

private:
    std::unordered_map<std::string, Tool> tools_;
};

// The headers for one client message, or why it cannot be sent. A message
// that is not of the stateless era gets nothing (stateless == false).
RoutingHeaders routingHeaders(std::string_view message, const ToolHeaderSchemas& schemas);

// The header value for a name or argument value: as it is when it is plain
// header text, else "=?base64?...?=".
std::string encodeHeaderValue(std::string_view utf8);

}  // namespace velmorant
