#pragma once
#include "startup/settings.hpp"

namespace velmorant {

// The whole process: configuration, the diagnostic mode or the choice of the
// app's port, then the relay of standard input until it ends. Returns only
// through an exit of the process.
int runConnector(const Settings& settings);

}  // namespace velmorant
