#include "bridge/event_stream.hpp"

#include <charconv>
#include <cstdint>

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
        if (value->empty() || value->find_first_not_of("0123456789") != std::string_view::npos) return;
        std::int64_t ms = 0;
        const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), ms);
        if (error != std::errc()) return;  // beyond any sensible delay
        retry = std::chrono::milliseconds(ms);
    }
}

}  // namespace velmorant
