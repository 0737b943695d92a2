#pragma once
// What the app's status endpoint reports.
#include <optional>
#include <string>
#include <string_view>

namespace velmorant {

struct ServerStatus {
    std::string app;
    std::string state;
    std::optional<std::string> version;
};

// Strict JSON, a top-level object with "app" and "state" strings and an
// optional "version" that is a string, null or missing. Keys are matched
// exactly; other keys are ignored. Anything else gives nothing.
std::optional<ServerStatus> decodeServerStatus(std::string_view body);

}  // namespace velmorant
