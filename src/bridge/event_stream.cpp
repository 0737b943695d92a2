#include "bridge/event_stream.hpp"

#include <cstdint>

#include "platform/timings.hpp"

namespace velmorant {

namespace {

// The value of field `name` on this line: after "name:" and one optional
// space; a bare "name" has the empty value. Nothing for another field.
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view name) {
    if (line.substr(0, name.size()) != name) return std::nullopt;
    std::string_view rest = line.substr(name.size());
    if (rest.empty()) return rest;
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return rest;
}

// A "retry:" value: ASCII digits only, read as milliseconds and held at the
// ceiling from the first digit that would pass it, so no count of digits can
// overflow. Nothing for any other text.
std::optional<std::chrono::milliseconds> retryValue(std::string_view value) {
    if (value.empty()) return std::nullopt;
    constexpr std::int64_t ceiling = Timings::retryCeiling.count();
    std::int64_t ms = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (ms < ceiling) ms = ms * 10 + (c - '0');
    }
    return std::chrono::milliseconds(ms < ceiling ? ms : ceiling);
}

}  // namespace

void EventStreamCursor::see(std::string_view line) {
    // Most lines are data: one look at the first byte passes them by.
    if (line.empty() || (line.front() != 'i' && line.front() != 'r')) return;
    if (auto id = fieldValue(line, "id")) {
        if (id->find('\0') != std::string_view::npos) return;
        if (id->empty()) {
            lastEventId.reset();
        } else {
            lastEventId = std::string(*id);
        }
        return;
    }
    if (auto value = fieldValue(line, "retry")) {
        if (auto ms = retryValue(*value)) retry = ms;
    }
}

}  // namespace velmorant
