#pragma once
// What finding and launching the app tell the user on standard error.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmorant::appText {

// Before the one launch of a startup discovery.
inline constexpr std::string_view launching = "Velmorant not reachable — launching the app…";
// Before the one relaunch of a recovery.
inline constexpr std::string_view relaunching = "Velmorant not reachable — relaunching the app…";

// Before the launch for an override port that does not answer.
inline std::string overrideLaunching(std::int64_t port) {
    return "Override endpoint 127.0.0.1:" + std::to_string(port) + " not responding — launching the app…";
}

}  // namespace velmorant::appText
