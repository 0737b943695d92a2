// The stateless MCP revision (2026-07-28): a request names its protocol
// version in params._meta, and its POST mirrors the version, the method, the
// name it targets and the tool arguments marked "x-mcp-header" into headers.
// The app checks them against the body as the MCP TypeScript SDK's server
// does, with its error codes and texts, and answers a mismatch with 400.
#include "state.hpp"

#include <cmath>
#include <cstdlib>

namespace standin {

namespace {

// The _meta member statelessVersion reads; when it is missing or not a string,
// checkStatelessHeaders compares the headers against an empty version.
constexpr std::string_view versionKey = "io.modelcontextprotocol/protocolVersion";
// The one version accepted: checkStatelessHeaders refuses any other with unsupportedVersion, and
// both that refusal's data and discoverResult list it as the sole supported version.
constexpr std::string_view revision = "2026-07-28";
// Carried by every refusal built through mismatch().
constexpr int headerMismatch = -32020;
// Sent only after every header check has passed, so a request whose headers disagree gets
// headerMismatch even when its version is also unsupported.
constexpr int unsupportedVersion = -32022;

// Yields null both when the key is absent and when its value is not an object, so callers chain
// lookups without telling the two cases apart.
json::object const* objectAt(json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    return v ? v->if_object() : nullptr;
}

// Takes a possibly null object, so a chain such as params, then _meta, then a key needs no null
// test between steps.
json::string const* stringAt(json::object const* o, std::string_view key) {
    auto const* v = o ? o->if_contains(key) : nullptr;
    return v ? v->if_string() : nullptr;
}

// A header that is present but empty gives an empty string rather than nothing, so the
// required-header checks count it as present.
std::optional<std::string> headerOf(Request const& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

// The member Mcp-Name mirrors, by method.
std::optional<std::string_view> nameSource(std::string_view method) {
    // Other methods give nothing, and checkStatelessHeaders then skips the Mcp-Name check
    // entirely.
    if (method == "tools/call" || method == "prompts/get") return "name";
    if (method == "resources/read") return "uri";
    if (method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel") return "taskId";
    return std::nullopt;
}

// A header value as the client meant it: "=?base64?...?=" decoded (canonical
// Base64 of UTF-8 only), anything else as it is. Nothing for a bad encoding.
std::optional<std::string> decoded(std::string const& value) {
    constexpr std::string_view prefix = "=?base64?", suffix = "?=";
    // A value lacking either marker passes through unchanged.
    if (!value.starts_with(prefix) || !value.ends_with(suffix)) return value;
    // Here the two markers overlap, and without this guard the length subtraction below would wrap
    // around.
    if (value.size() < prefix.size() + suffix.size()) return std::string();  // "=?base64?=": nothing inside
    std::string_view b64(value);
    b64 = b64.substr(prefix.size(), b64.size() - prefix.size() - suffix.size());
    // Unpadded Base64 is refused before any decoding is tried.
    if (b64.size() % 4 != 0) return std::nullopt;
    auto text = base64Decode(b64);
    // Encoding the decoded bytes again and comparing with the input refuses every form but the
    // canonical one, whatever the decoder tolerates; the bytes must also be valid UTF-8.
    if (!text || !validUtf8(*text) || base64Encode(*text) != b64) return std::nullopt;
    return text;
}

// The tool arguments the stand-in's "route" tool marks for headers.
struct Declared {
    std::string_view argument;
    std::string_view header;
    bool integer;
};
// checkParams walks these in this order and stops at the first disagreement, so a bad region is
// reported even when priority is wrong too.
constexpr Declared routeHeaders[] = {{"region", "Mcp-Param-Region", false}, {"priority", "Mcp-Param-Priority", true}};

// Serialized as a JSON string, so quotes or control characters in a header value are escaped
// inside the error message.
std::string quoted(std::string_view text) { return json::serialize(json::value(text)); }

// Every refusal is HTTP 400 with a JSON-RPC error body that echoes the id as given; the data
// member is left out when data is null.
Plain refusal(json::value const& id, int code, std::string const& message, json::value data) {
    json::object error{{"code", code}, {"message", message}};
    if (!data.is_null()) error["data"] = std::move(data);
    json::object body{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
    return Plain{400, json::serialize(body), {{"Content-Type", "application/json"}}};
}

// The header member of data.mismatch holds whatever the caller passes: a header name, the value a
// header carried, or "(missing)".
Plain mismatch(json::value const& id, std::string_view header, std::string const& what) {
    json::object data{{"mismatch", {{"header", header}, {"body", what}}}};
    return refusal(id, headerMismatch, "Bad Request: the request headers and body disagree: " + what, std::move(data));
}

// The argument's text as the client writes it into its header.
std::optional<std::string> argumentText(json::value const& v) {
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_bool()) return v.get_bool() ? "true" : "false";
    // An integer beyond 2^53 - 1 cannot go into a header exactly: none is expected.
    if (v.is_int64() && std::abs(double(v.get_int64())) > 9007199254740991.0) return std::nullopt;
    // Unsigned integers beyond 2^53 - 1 are skipped in the same way as the signed ones above.
    if (v.is_uint64() && double(v.get_uint64()) > 9007199254740991.0) return std::nullopt;
    // Only integral doubles are limited, so 1e300 is skipped while 1.5 is kept and serialized.
    if (v.is_double() && std::trunc(v.get_double()) == v.get_double() && std::abs(v.get_double()) > 9007199254740991.0)
        return std::nullopt;
    // Any other number takes its JSON spelling; for example, the integer 5 gives "5".
    if (v.is_number()) return json::serialize(v);
    // Arrays and objects give nothing, and checkParams then skips the argument; null never gets
    // here because the caller filters it out.
    return std::nullopt;
}

// Equal when the whole header text parses as a double equal to the body's number: "5", "5.0", "+5"
// and "5e0" all match a body of 5, while "5 " fails because strtod stops before the space; strtod
// skips leading whitespace, so " 5" matches.
bool sameNumber(std::string const& text, json::value const& body) {
    if (!body.is_number() || text.empty()) return false;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && d == body.to_number<double>();
}

std::optional<Plain> checkParams(Request const& req, json::value const& id, json::object const* params) {
    // textAt gives an empty view when the name is missing, so calls to any other tool, and calls
    // without params, pass.
    if (!params || textAt(params, "name") != "route") return std::nullopt;
    auto const* args = objectAt(*params, "arguments");
    for (auto const& d : routeHeaders) {
        auto const* body = args ? args->if_contains(d.argument) : nullptr;
        // A missing or null argument needs no header, and a header sent for it anyway is not
        // looked at.
        if (!body || body->is_null()) continue;
        auto text = argumentText(*body);
        // An argument that argumentText cannot render, such as an array or an integer too large to
        // hold exactly, is left unchecked.
        if (!text) continue;
        auto header = headerOf(req, d.header);
        if (!header) {
            return mismatch(id, d.header, "the body carries " + std::string(d.argument) + "=" + json::serialize(*body) +
                                               " but the " + std::string(d.header) + " header is absent");
        }
        auto value = decoded(*header);
        if (!value) {
            return mismatch(id, d.header,
                            "the " + std::string(d.header) + " header carries an invalid Base64 sentinel value");
        }
        // Priority compares by value, so a header of "5.0" matches a body of 5; region, or a
        // priority whose body is not a number, compares as exact text, so "EU" against "eu" is a
        // mismatch.
        bool equal = d.integer && body->is_number() ? sameNumber(*value, *body) : *value == *text;
        if (!equal) {
            return mismatch(id, d.header, "the " + std::string(d.header) + " header decodes to " + quoted(*value) +
                                               " but the body carries " + std::string(d.argument) + "=" +
                                               json::serialize(*body));
        }
    }
    return std::nullopt;
}

}  // namespace

// Missing and non-string members both give an empty view, which cannot be told apart from an empty
// string.
std::string_view textAt(json::object const* o, std::string_view key) {
    auto const* s = stringAt(o, key);
    return s ? std::string_view(*s) : std::string_view();
}

// Only a string at params._meta under versionKey counts; any step along the way that is not an
// object yields nothing.
std::optional<std::string> statelessVersion(json::object const& msg) {
    auto const* params = objectAt(msg, "params");
    auto const* meta = params ? objectAt(*params, "_meta") : nullptr;
    auto const* version = stringAt(meta, versionKey);
    if (!version) return std::nullopt;
    return std::string(*version);
}

// Checks run in a fixed order and the first failure is returned: header values against the body,
// then the headers a request requires, then Mcp-Name, then the version, then the route tool's
// arguments. Nothing returned means the message may proceed.
std::optional<Plain> checkStatelessHeaders(Request const& req, json::object const& msg) {
    auto const version = statelessVersion(msg).value_or("");
    auto const method = std::string(textAt(&msg, "method"));
    auto const* idValue = msg.if_contains("id");
    // A message without an id member is answered with a null id.
    json::value const id = idValue ? *idValue : json::value(nullptr);
    auto const versionHeader = headerOf(req, "MCP-Protocol-Version");
    auto const methodHeader = headerOf(req, "Mcp-Method");
    // A version or method header that is present but differs is refused even on a notification.
    if (versionHeader && *versionHeader != version) {
        return mismatch(id, *versionHeader, "the body envelope names protocol version " + version +
                                                " but the MCP-Protocol-Version header names " + *versionHeader);
    }
    if (methodHeader && *methodHeader != method) {
        return mismatch(id, *methodHeader,
                        "the body names method " + method + " but the Mcp-Method header names " + *methodHeader);
    }
    // Only a missing id member marks a notification; "id": null still counts as a request here.
    if (!idValue) return std::nullopt;  // a notification: nothing more is required of it
    if (!versionHeader) {
        return mismatch(id, "(missing)", "the body envelope names protocol version " + version +
                                             " but the required MCP-Protocol-Version header is absent");
    }
    if (!methodHeader) {
        return mismatch(id, "(missing)", "the body names method " + method + " but the required Mcp-Method header is absent");
    }
    auto const* params = objectAt(msg, "params");
    // For a method with a name member, the body and the decoded Mcp-Name header must agree; a body
    // member that is absent or not a string leaves a present header checked only for its encoding.
    if (auto const field = nameSource(method)) {
        auto const* bodyName = stringAt(params, *field);
        auto const nameHeader = headerOf(req, "Mcp-Name");
        std::string const member = "params." + std::string(*field);
        if (!nameHeader) {
            // With neither a header nor a body name, the request is accepted.
            if (bodyName) {
                return mismatch(id, "(missing)", "the body carries " + member + "=\"" + std::string(*bodyName) +
                                                     "\" but the required Mcp-Name header is absent");
            }
        } else if (auto name = decoded(*nameHeader); !name) {
            return mismatch(id, *nameHeader, "the Mcp-Name header carries an invalid Base64 sentinel value");
        } else if (bodyName && *name != *bodyName) {
            return mismatch(id, *nameHeader, "the body carries " + member + "=\"" + std::string(*bodyName) +
                                                 "\" but the Mcp-Name header names \"" + *name + "\"");
        }
    }
    if (version != revision) {
        // For example, a request whose body and header both name version "x" passes every check
        // above and is refused here, with requested "x" and the single supported revision.
        json::object data{{"supported", json::array{revision}}, {"requested", version}};
        return refusal(id, unsupportedVersion, "Unsupported protocol version: " + version, std::move(data));
    }
    // Only tools/call reaches the argument checks, and only after its version has been accepted.
    if (method == "tools/call") return checkParams(req, id, params);
    return std::nullopt;
}

// The serverInfo version is the caller's value only when that value is a string; anything else,
// such as null, becomes "0".
json::object discoverResult(json::value const& version) {
    return {{"resultType", "complete"},
            {"supportedVersions", json::array{revision}},
            {"capabilities", {{"tools", {{"listChanged", true}}}}},
            {"_meta",
             {{"io.modelcontextprotocol/serverInfo",
               {{"name", "velmorant-standin"}, {"version", version.is_string() ? version : json::value("0")}}}}}};
}

// Builds a notification, not a response: it carries no id member, and the given id goes into _meta
// as the subscription id.
json::object subscriptionAcknowledged(json::value const& id, json::object const& filter) {
    // The list changes are honoured; resource subscriptions are not offered.
    json::object honoured;
    for (auto key : {"toolsListChanged", "promptsListChanged", "resourcesListChanged"}) {
        // Only the three list-change flags are copied, and only when they are booleans; every
        // other filter member is dropped, so a non-boolean flag is left out of the
        // acknowledgement.
        if (auto const* v = filter.if_contains(key); v && v->is_bool()) honoured[key] = v->get_bool();
    }
    return {{"jsonrpc", "2.0"},
            {"method", "notifications/subscriptions/acknowledged"},
            {"params", {{"_meta", {{"io.modelcontextprotocol/subscriptionId", id}}}, {"notifications", std::move(honoured)}}}};
}

}  // namespace standin
