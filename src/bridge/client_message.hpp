#pragma once
// A client message and the rules that read it: its id, whether it goes out
// beside the request in flight, and the "data:" rule for what the app sends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_message.hpp"

namespace velmorant {

// One client message: its bytes (without the line terminator) and what was
// read of it (nothing when it is not JSON).
struct ClientMessage {
    std::string bytes;
    std::optional<MessageInfo> info;

    static ClientMessage from(std::string bytes) {
        auto info = inspectMessage(bytes);
        return ClientMessage{std::move(bytes), std::move(info)};
    }
};

// The message's "id" as compact JSON text; nothing when the message is not
// JSON, not an object, or has no "id". A null id is an id.
std::optional<std::string> requestID(std::string_view message);

// The id to answer a failure with. A JSON-RPC response from the client has
// none: the client would take an error object for the answer to a request of
// its own.
std::optional<std::string> answerableId(const ClientMessage& message);

// An object whose "method" is the string "initialize".
bool isInitialize(const ClientMessage& message);

// Goes out at once, beside the request in hand, instead of waiting behind it:
// the client's answer to a request of the app (which the request in hand may
// be waiting for) and a cancellation.
bool goesAside(const ClientMessage& message);

// The id that a "notifications/cancelled" message cancels, as compact JSON.
std::optional<std::string> cancelledRequest(const ClientMessage& message);

// Whether two ids, as compact JSON, are the same JSON value: 1 and "1"
// differ, "\u0041" and "A" do not.
bool sameId(std::string_view a, std::string_view b);

// A client request that opens a subscription of the stateless revision: its
// answer is an event stream that stays open, and it has no response.
bool isSubscription(const ClientMessage& message);

// The subscription a "notifications/subscriptions/acknowledged" message
// acknowledges (its _meta's subscription id, the id of the request that
// opened it), as compact JSON; nothing for any other message.
std::optional<std::string> acknowledgedSubscription(std::string_view message);

// What a subscription is told when it is opened again after the app went
// away: a list_changed notification, tagged with the subscription, for each
// list it listens to.
std::vector<std::string> relistNotices(const ClientMessage& subscription);

// The protocol version an answer to "initialize" settles on: its
// result.protocolVersion, when that is a string of printable ASCII without
// escapes (every MCP version is a date). Nothing otherwise.
std::optional<std::string> negotiatedVersion(std::string_view answer);

// The payload of an event-stream line that starts with "data:" (exactly so,
// at the very start); nothing for every other line.
std::optional<std::string_view> dataPayload(std::string_view line);

}  // namespace velmorant
