#pragma once
// What the connector reads of a client message, in one pass over its bytes,
// and the JSON it writes itself. Values are kept as the exact JSON text the
// client sent, so an id such as 1.0, 12345678901234567890 or 1e400 comes back
// unchanged.
#include <optional>
#include <string>
#include <string_view>

namespace velmorant {

struct MessageInfo {
    bool isObject = false;
    // The "id" member as compact JSON text (absent when there is no member).
    std::optional<std::string> id;
    // The "method" member, when it is a JSON string (decoded).
    std::optional<std::string> method;
    bool hasMethod = false;  // a "method" member of any kind
    bool hasResult = false;
    bool hasError = false;

    // A JSON-RPC response: the client's answer to a request of the app.
    bool isResponse() const { return isObject && !hasMethod && (hasResult || hasError); }
};

// Reads the message as strict JSON (RFC 8259, UTF-8). Nothing when it is not
// valid JSON. Top-level members are looked at only when it is an object.
std::optional<MessageInfo> inspectMessage(std::string_view message);

// A member of a JSON object as compact JSON text; nothing when the text is not
// a valid JSON object or has no such member.
std::optional<std::string> objectMember(std::string_view json, std::string_view key);

// The same valid JSON text without white space between tokens.
std::string compactJson(std::string_view validJson);

// The text as a JSON string literal, quotes included.
std::string jsonString(std::string_view utf8);

}  // namespace velmorant
