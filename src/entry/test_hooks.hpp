#pragma once
// Only in the test build of the binary (velmorant-mcp-test): the end-to-end
// tests start the stand-in app instead of the real one and shorten the long
// windows. The shipped binary has no way to change any of this.
#include <cstdlib>
#include <string>

#include "app/config.hpp"

namespace velmorant {

inline void applyTestHooks(Config& config) {
    if (const char* command = std::getenv("VELMORANT_TEST_LAUNCH_COMMAND")) config.launchCommand = command;
    if (const char* window = std::getenv("VELMORANT_TEST_LAUNCH_WINDOW")) {
        config.timings.startupLaunchWindow = Seconds(std::atof(window));
        config.timings.recoveryWindow = Seconds(std::atof(window));
    }
    if (const char* limit = std::getenv("VELMORANT_TEST_INACTIVITY_MS")) {
        config.timings.mcpInactivity = std::chrono::milliseconds(std::atol(limit));
    }
    // "first,last": the standalone stream's back-off steps, in milliseconds.
    if (const char* steps = std::getenv("VELMORANT_TEST_REOPEN_MS")) {
        char* rest = nullptr;
        config.timings.reopenFirst = std::chrono::milliseconds(std::strtol(steps, &rest, 10));
        if (*rest == ',') config.timings.reopenLast = std::chrono::milliseconds(std::strtol(rest + 1, nullptr, 10));
    }
}

}  // namespace velmorant
