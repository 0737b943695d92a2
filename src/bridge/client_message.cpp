/*
 * Classifies client and app JSON-RPC messages from their inspected info, and pulls raw member
 * texts out with objectMember. Ids and members are kept as their JSON text. This is why sameId
 * compares parsed values, and why relistNotices splices the id text straight into the notices it
 * builds. The helpers tell which messages can be answered, which go aside and which are
 * subscriptions. They also pick out a cancelled request's id or an acknowledged subscription id,
 * and read the negotiated version and event-stream data payloads.
 */
#include "bridge/client_message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velmorant {

std::optional<std::string> requestID(std::string_view message) {
    auto info = inspectMessage(message);
    return info ? info->id : std::nullopt;
}

std::optional<std::string> answerableId(const ClientMessage& message) {
    // A message without info, or a response, has nothing to answer.
    if (!message.info || message.info->isResponse()) return std::nullopt;
    return message.info->id;
}

bool isInitialize(const ClientMessage& message) { return message.info && message.info->method == "initialize"; }

bool goesAside(const ClientMessage& message) {
    const auto& info = message.info;
    if (!info) return false;
    // Responses and cancellations without an id go aside; a cancellation that carries an id does
    // not.
    return info->isResponse() || (info->method == "notifications/cancelled" && !info->id);
}

std::optional<std::string> cancelledRequest(const ClientMessage& message) {
    if (!message.info || message.info->method != "notifications/cancelled") return std::nullopt;
    auto params = objectMember(message.bytes, "params");
    // Gives the raw JSON text of params.requestId, or nothing when either member is missing.
    return params ? objectMember(*params, "requestId") : std::nullopt;
}

bool sameId(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Texts that differ can still be one value (an escape, an exponent).
    boost::system::error_code ec;
    const auto left = boost::json::parse(boost::json::string_view(a.data(), a.size()), ec);
    if (ec) return false;
    const auto right = boost::json::parse(boost::json::string_view(b.data(), b.size()), ec);
    if (ec) return false;
    if (left.is_number() && right.is_number()) {
        // Two numbers of one kind compare exactly; mixed kinds compare as doubles, so 1 and 1.0
        // match.
        if (left.kind() == right.kind()) return left == right;
        boost::system::error_code leftError, rightError;
        const double l = left.to_number<double>(leftError);
        const double r = right.to_number<double>(rightError);
        return !leftError && !rightError && l == r;
    }
    return left == right;
}

bool isSubscription(const ClientMessage& message) {
    return message.info && message.info->id && message.info->method == "subscriptions/listen";
}

namespace {
constexpr std::string_view subscriptionIdKey = "io.modelcontextprotocol/subscriptionId";
}  // namespace

std::optional<std::string> acknowledgedSubscription(std::string_view message) {
    // Cheap for every other line: only this notification names the method.
    if (message.find("notifications/subscriptions/acknowledged") == std::string_view::npos) return std::nullopt;
    const auto info = inspectMessage(message);
    if (!info || info->method != "notifications/subscriptions/acknowledged") return std::nullopt;
    const auto params = objectMember(message, "params");
    const auto meta = params ? objectMember(*params, "_meta") : std::nullopt;
    return meta ? objectMember(*meta, subscriptionIdKey) : std::nullopt;
}

std::vector<std::string> relistNotices(const ClientMessage& subscription) {
    std::vector<std::string> notices;
    if (!subscription.info || !subscription.info->id) return notices;
    const auto params = objectMember(subscription.bytes, "params");
    const auto filter = params ? objectMember(*params, "notifications") : std::nullopt;
    if (!filter) return notices;
    const std::pair<std::string_view, std::string_view> lists[] = {
        {"toolsListChanged", "tools"}, {"promptsListChanged", "prompts"}, {"resourcesListChanged", "resources"}};
    for (const auto& [flag, kind] : lists) {
        // Only a literal true counts; false, "1" or a missing flag adds no notice.
        if (objectMember(*filter, flag) != std::optional<std::string>("true")) continue;
        // The id text goes in as it is, so id 7 ends in "subscriptionId":7}}}, and a string id
        // keeps its quotes.
        notices.push_back(R"({"jsonrpc":"2.0","method":"notifications/)" + std::string(kind) +
                          R"(/list_changed","params":{"_meta":{")" + std::string(subscriptionIdKey) +
                          R"(":)" + *subscription.info->id + "}}}");
    }
    return notices;
}

std::optional<std::string> negotiatedVersion(std::string_view answer) {
    const auto result = objectMember(answer, "result");
    const auto version = result ? objectMember(*result, "protocolVersion") : std::nullopt;
    // Requires a JSON string with at least one character inside the quotes; "" has size 2 and is
    // refused.
    if (!version || version->size() < 3 || version->front() != '"' || version->back() != '"') return std::nullopt;
    const std::string_view text = std::string_view(*version).substr(1, version->size() - 2);
    for (const char c : text) {
        // Only printable ASCII without a quote or backslash is taken, so the text needs no
        // unescaping; any escape refuses the version.
        if (c < 0x21 || c > 0x7E || c == '\\' || c == '"') return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::string_view> dataPayload(std::string_view line) {
    // Nothing after the colon is stripped: "data: x" gives " x".
    if (line.substr(0, 5) != "data:") return std::nullopt;
    return line.substr(5);
}

}  // namespace velmorant
