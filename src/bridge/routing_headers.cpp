/*
 * Builds the extra HTTP headers that a message of the stateless protocol revision carries, all
 * taken from its JSON body, or a refusal when a needed value cannot be sent as a header.
 * routingHeaders acts only on a message whose params._meta names a protocol version under
 * versionKey. It adds MCP-Protocol-Version and Mcp-Method. A request also gets Mcp-Name from a
 * member chosen by its method. A tools/call also gets one Mcp-Param- header for each argument its
 * tool's input schema declares with x-mcp-header. Those declarations exist only after
 * ToolHeaderSchemas::learn has seen a tools/list answer, and values that are not plain header text
 * are sent base64-wrapped by encodeHeaderValue.
 */
#include "bridge/routing_headers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bridge/messages.hpp"

namespace velmorant {

namespace json = boost::json;

namespace {

// The _meta member whose presence marks a message as one of the stateless revision; its value
// becomes MCP-Protocol-Version.
constexpr std::string_view versionKey = "io.modelcontextprotocol/protocolVersion";
// A value starting with this prefix and ending with the suffix is read as wrapped, so a plain
// value shaped that way is wrapped too rather than sent as it is.
constexpr std::string_view sentinelPrefix = "=?base64?";
constexpr std::string_view sentinelSuffix = "?=";
constexpr double maxSafeInteger = 9007199254740991.0;  // 2^53 - 1

// The member whose value Mcp-Name mirrors, per method.
std::optional<std::string_view> nameSource(std::string_view method) {
    // A method not listed here gets no Mcp-Name header.
    if (method == "tools/call" || method == "prompts/get") return "name";
    if (method == "resources/read") return "uri";
    if (method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel") return "taskId";
    return std::nullopt;
}

// A parse error yields nothing instead of throwing, and callers treat unparseable text as a
// message with no headers to add.
std::optional<json::value> parseJson(std::string_view text) {
    boost::system::error_code error;
    auto value = json::parse(text, error);
    if (error) return std::nullopt;
    return value;
}

// Null when the value is not an object or lacks the key, so chains of lookups stop quietly at the
// first miss.
const json::value* member(const json::value& value, std::string_view key) {
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

const json::string* stringMember(const json::value& value, std::string_view key) {
    const auto* found = member(value, key);
    return found ? found->if_string() : nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Plain header text: visible ASCII, space and tab, not blank at either end,
// and not empty.
bool isPlainHeaderText(std::string_view text) {
    // Tab is allowed inside but not at either end. Control bytes, 0x7F and every byte above it
    // fail, so any non-ASCII UTF-8 text is wrapped by encodeHeaderValue.
    if (text.empty() || isBlank(text.front()) || isBlank(text.back())) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each group of up to three bytes becomes four characters: 4 bytes reserve (6/3)*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Only whole three-byte groups are handled here. For "abcd" the loop runs once at i=0 and
    // leaves i=3 with one byte over.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (const int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 0x3F];
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    if (const auto rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 0x3F];
        out += alphabet[(n >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(n >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// A number as JavaScript's String(number) writes it: the shortest digits that
// read back as the same double, laid out as ECMAScript's Number::toString.
std::string javascriptNumber(double value) {
    // Scientific output of -0 would keep its sign, but String(-0) is "0".
    if (value == 0) return "0";  // -0 too
    std::array<char, 64> buffer{};
    // Scientific format with no precision gives the shortest digits that round-trip, e.g. 1234.5
    // becomes "1.2345e+03".
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::scientific);
    if (error != std::errc()) return {};
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const bool negative = scientific.front() == '-';
    // For "1.2345e+03" the digits without sign and point are "12345", so k=5, and the exponent 3
    // gives n=4.
    const auto e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a leading '-' but not '+', so a '+' after the 'e' is skipped.
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'), end, exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // the decimal point sits after n digits
    std::string out;
    if (negative) out.push_back('-');
    const auto digitsTo = [&](int count) { out.append(digits, 0, static_cast<std::size_t>(count)); };
    // The value is whole: e.g. 1e+20 has digits "1" and n=21, giving "1" followed by 20 zeros.
    if (k <= n && n <= 21) {
        out.append(digits).append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        digitsTo(n);
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out.append("0.").append(static_cast<std::size_t>(-n), '0').append(digits);
    } else {
        digitsTo(1);
        if (k > 1) out.append(".").append(digits, 1);
        out.append(n - 1 < 0 ? "e-" : "e+").append(std::to_string(std::abs(n - 1)));
    }
    return out;
}

// An argument as header text: strings as they are, booleans as true/false,
// numbers as JavaScript writes them. Nothing for anything else, and for an
// integer beyond 2^53 - 1, whose digits JavaScript cannot keep.
std::optional<std::string> argumentText(const json::value& value) {
    switch (value.kind()) {
        case json::kind::string: return std::string(value.get_string());
        case json::kind::bool_: return value.get_bool() ? "true" : "false";
        case json::kind::int64: {
            const auto n = value.get_int64();
            // The magnitude is tested, so a value past the safe range is refused whether positive
            // or negative.
            if (static_cast<double>(n < 0 ? -n : n) > maxSafeInteger) return std::nullopt;
            return std::to_string(n);
        }
        case json::kind::uint64: {
            if (static_cast<double>(value.get_uint64()) > maxSafeInteger) return std::nullopt;
            return std::to_string(value.get_uint64());
        }
        case json::kind::double_: {
            const double d = value.get_double();
            // NaN, infinities and whole doubles beyond the safe range yield nothing: 1e300 is
            // whole and refused, while 2.5 goes on to javascriptNumber.
            if (!std::isfinite(d) || (std::trunc(d) == d && std::fabs(d) > maxSafeInteger)) return std::nullopt;
            return javascriptNumber(d);
        }
        default: return std::nullopt;
    }
}

// A null start, such as a call without arguments, yields null. An empty path returns the start
// node itself.
const json::value* valueAtPath(const json::value* node, const std::vector<std::string>& path) {
    for (const auto& key : path) {
        if (!node) return nullptr;
        node = member(*node, key);
    }
    return node;
}

// An RFC 9110 token: what a header name may hold.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
        // Besides letters and digits, a token may hold only these punctuation characters; a space
        // or ':' fails.
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string pathName(const std::vector<std::string>& path) {
    // Used only in fault texts, where an annotation on the schema root shows as "<root>".
    if (path.empty()) return "<root>";
    std::string out;
    for (const auto& key : path) out += (out.empty() ? "" : ".") + key;
    return out;
}

// Collects a tool's "x-mcp-header" declarations, checking them as the revision
// says: only on properties reached through "properties" alone, a token, unique
// without regard to case, on a string, integer, boolean or number property.
class DeclarationScan {
public:
    // Declarations in the order they were met; scanTool keeps them only when visit finds no fault.
    std::vector<ParamHeader> params;

    // The first broken rule; nothing when every declaration is sound.
    std::optional<std::string> visit(const json::value& node, std::vector<std::string>& path, bool reachable) {
        // A schema that is not an object, such as true, is skipped without fault.
        const auto* schema = node.if_object();
        if (!schema) return std::nullopt;
        if (const auto* declared = schema->if_contains("x-mcp-header")) {
            if (auto fault = check(*schema, *declared, path, reachable)) return fault;
        }
        // Only descent through "properties" keeps the reachable flag as the caller passed it;
        // every other keyword below clears it.
        if (const auto* properties = schema->if_contains("properties"); properties && properties->is_object()) {
            for (const auto& [key, child] : properties->get_object()) {
                path.emplace_back(key);
                auto fault = visit(child, path, reachable);
                path.pop_back();
                if (fault) return fault;
            }
        }
        // An annotation below any of these is not reachable, and makes the
        // whole tool invalid.
        static constexpr std::string_view unreachable[] = {
            "items", "prefixItems", "contains", "additionalProperties", "unevaluatedProperties",
            "unevaluatedItems", "propertyNames", "patternProperties", "dependentSchemas", "oneOf", "anyOf",
            "allOf", "not", "if", "then", "else", "$defs", "definitions"};
        for (const auto keyword : unreachable) {
            const auto* sub = schema->if_contains(keyword);
            if (!sub) continue;
            // The keyword enters the path in angle brackets, so a fault reads like
            // "filter.<anyOf>".
            path.emplace_back(1, '<');
            path.back().append(keyword).push_back('>');
            std::optional<std::string> fault;
            // Array-valued keywords such as allOf visit each branch. Keywords holding named
            // schemas visit each value, and any other keyword visits its one subschema.
            if (const auto* branches = sub->if_array()) {
                for (const auto& branch : *branches) {
                    if ((fault = visit(branch, path, false))) break;
                }
            } else if (const auto* named = sub->if_object(); named && (keyword == "patternProperties" ||
                                                                      keyword == "dependentSchemas" ||
                                                                      keyword == "$defs" || keyword == "definitions")) {
                for (const auto& [name, branch] : *named) {
                    if ((fault = visit(branch, path, false))) break;
                }
            } else {
                fault = visit(*sub, path, false);
            }
            path.pop_back();
            if (fault) return fault;
        }
        return std::nullopt;
    }

private:
    // Gives case-insensitive uniqueness: declaring "Region" after "region" is a fault naming both.
    std::unordered_map<std::string, std::string> seen_;  // lowercased name -> as declared

    std::optional<std::string> check(const json::object& schema, const json::value& declared,
                                     const std::vector<std::string>& path, bool reachable) {
        // An empty path means the annotation sits on the input schema itself, which is no
        // property.
        if (!reachable || path.empty()) {
            return pathName(path) + ": x-mcp-header is only permitted on properties reached through 'properties' alone";
        }
        const auto* name = declared.if_string();
        if (!name || name->empty()) return pathName(path) + ": x-mcp-header must be a non-empty string";
        if (!isToken(*name)) return pathName(path) + ": x-mcp-header '" + std::string(*name) + "' is not a token";
        const auto* type = schema.if_contains("type");
        const std::string_view typeName = type && type->is_string() ? std::string_view(type->get_string()) : "";
        // A missing type, or a type given as an array, reads as "" and is refused.
        if (typeName != "string" && typeName != "integer" && typeName != "boolean" && typeName != "number") {
            return pathName(path) + ": x-mcp-header is only permitted on string, integer and boolean properties";
        }
        const auto [prior, added] = seen_.emplace(lowercase(*name), std::string(*name));
        if (!added) return "x-mcp-header '" + std::string(*name) + "' is declared twice (also as '" + prior->second + "')";
        params.push_back(ParamHeader{path, std::string(*name)});
        return std::nullopt;
    }
};

// A tool without an inputSchema is accepted with no argument headers.
ToolHeaderSchemas::Tool scanTool(const json::value& definition) {
    ToolHeaderSchemas::Tool tool;
    const auto* schema = member(definition, "inputSchema");
    if (!schema) return tool;
    DeclarationScan scan;
    std::vector<std::string> path;
    tool.rejected = scan.visit(*schema, path, true);
    // One bad declaration discards them all, and routingHeaders then refuses every call to the
    // tool.
    if (!tool.rejected) tool.params = std::move(scan.params);
    return tool;
}

}  // namespace

std::string encodeHeaderValue(std::string_view utf8) {
    // As the app tests it: the prefix and the suffix may share the "?".
    const bool looksEncoded = utf8.substr(0, sentinelPrefix.size()) == sentinelPrefix &&
                              utf8.size() >= sentinelSuffix.size() &&
                              utf8.substr(utf8.size() - sentinelSuffix.size()) == sentinelSuffix;
    if (isPlainHeaderText(utf8) && !looksEncoded) return std::string(utf8);
    return std::string(sentinelPrefix) + base64(utf8) + std::string(sentinelSuffix);
}

void ToolHeaderSchemas::learn(const ClientMessage& request, std::string_view answer) {
    // Called for every relayed answer; only answers to tools/list teach anything.
    if (!request.info || request.info->method != "tools/list") return;
    const auto message = parseJson(request.bytes);
    const auto reply = message ? parseJson(answer) : std::nullopt;
    const auto* result = reply ? member(*reply, "result") : nullptr;
    const auto* tools = result ? member(*result, "tools") : nullptr;
    if (!tools || !tools->is_array()) return;

    const auto* params = member(*message, "params");
    // A request carrying a cursor asks for a later page, whose tools add to those already known,
    // while a first page replaces them all.
    const bool laterPage = params && stringMember(*params, "cursor");
    if (!laterPage) tools_.clear();
    for (const auto& definition : tools->get_array()) {
        const auto* name = stringMember(definition, "name");
        // A tool listed again replaces its earlier scan; a definition without a string name is
        // skipped.
        if (name) tools_.insert_or_assign(std::string(*name), scanTool(definition));
    }
}

const ToolHeaderSchemas::Tool* ToolHeaderSchemas::find(std::string_view name) const {
    const auto found = tools_.find(std::string(name));
    return found == tools_.end() ? nullptr : &found->second;
}

RoutingHeaders routingHeaders(std::string_view message, const ToolHeaderSchemas& schemas) {
    RoutingHeaders routing;
    // Only a message that names a protocol version can be of this era; the
    // search keeps every other message from a full parse.
    if (message.find("protocolVersion") == std::string_view::npos) return routing;
    // Without valid JSON, a method or a version, stateless stays false and the message goes out
    // with no added headers.
    const auto parsed = parseJson(message);
    if (!parsed) return routing;
    const auto* method = stringMember(*parsed, "method");
    const auto* params = member(*parsed, "params");
    const auto* meta = params ? member(*params, "_meta") : nullptr;
    const auto* version = meta ? stringMember(*meta, versionKey) : nullptr;
    if (!method || !version) return routing;
    // From here the message counts as stateless even when it is refused below.
    routing.stateless = true;

    // A version or method that cannot be plain header text refuses the message instead of being
    // wrapped.
    if (!isPlainHeaderText(*version)) {
        routing.refusal = std::string(bridgeText::versionNotHeader);
        return routing;
    }
    if (!isPlainHeaderText(*method)) {
        routing.refusal = std::string(bridgeText::methodNotHeader);
        return routing;
    }
    routing.headers.emplace_back("MCP-Protocol-Version", std::string(*version));
    routing.headers.emplace_back("Mcp-Method", std::string(*method));
    // Mcp-Name and the argument headers belong to requests.
    if (!member(*parsed, "id")) return routing;
    if (const auto source = nameSource(*method)) {
        // params is not null here, because the version was found inside it.
        if (const auto* name = stringMember(*params, *source)) {
            routing.headers.emplace_back("Mcp-Name", encodeHeaderValue(*name));
        }
    }
    if (*method != "tools/call") return routing;
    const auto* toolName = stringMember(*params, "name");
    const auto* tool = toolName ? schemas.find(*toolName) : nullptr;
    // A tool not listed yet goes without argument headers; the app says so if
    // it needs them.
    if (!tool) return routing;
    if (tool->rejected) {
        // The version and method headers are dropped too, so the refusal is the only result.
        routing.headers.clear();
        routing.refusal = bridgeText::toolRejected(*toolName, *tool->rejected);
        return routing;
    }
    const auto* arguments = member(*params, "arguments");
    for (const auto& param : tool->params) {
        const auto* value = valueAtPath(arguments, param.path);
        // An argument that is absent or null sends no header, and so does a call without
        // arguments.
        if (!value || value->is_null()) continue;
        // Objects, arrays and integers beyond the safe range give no text and send no header.
        if (auto text = argumentText(*value)) {
            routing.headers.emplace_back("Mcp-Param-" + param.name, encodeHeaderValue(*text));
        }
    }
    return routing;
}

}  // namespace velmorant
