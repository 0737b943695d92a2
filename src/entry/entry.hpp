#pragma once
#include "app/config.hpp"
#include "entry/arguments.hpp"

namespace velmorant {

// The whole process: --help or --version, the diagnostic mode, or the choice
// of the app's port and then the relay of standard input until it ends. Never returns: it ends the
// process with one of the statuses of ExitStatus, and it is the only place
// that does.
[[noreturn]] void runConnector(const Config& config, const CommandLine& commandLine);

}  // namespace velmorant
