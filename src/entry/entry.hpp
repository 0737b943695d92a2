#pragma once
#include "app/config.hpp"
#include "entry/arguments.hpp"

namespace velmorant {

// Reads the configuration (from the environment; the test build adds its
// hooks).
using ConfigReader = Config (*)();

// The whole process: --help or --version, or the configuration read, then
// the diagnostic mode, or the choice of the app's port and the relay of
// standard input until it ends. Never returns: it ends the process with one
// of the statuses of ExitStatus, and it is the only place that does.
// Whatever fails, the configuration read included, ends with a line on
// standard error and a status, never silently.
[[noreturn]] void runConnector(ConfigReader readConfig, const CommandLine& commandLine);

}  // namespace velmorant
