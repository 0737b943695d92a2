#pragma once
// The process's exit statuses. Only the entry ends the process.

namespace velmorant {

enum class ExitStatus : int {
    ok = 0,             // end of standard input, or a diagnostic run
    startupFailed = 1,  // no app, app signed out or MCP off, a port outside 1-65535, bad endpoint URL
    inputFailed = 2,    // standard input could not be read (or was closed at start)
    badArgument = 2,    // a command-line argument other than --help and --version
    internalError = 3,  // an exception or an allocation failure reached the top
};

}  // namespace velmorant
