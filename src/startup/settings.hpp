#pragma once
// What the shipped binary fixes and tests may change: the timings and the
// launch command.
#include <string>

#include "platform/timings.hpp"

namespace velmorant {

struct Settings {
    Timings timings;
    // The command that starts the app. The shipped binary always uses
    // /usr/bin/open; only test builds change it.
    std::string launchCommand = "/usr/bin/open";
};

}  // namespace velmorant
