#pragma once
// The process's exit statuses, and the one way it ends.

namespace velmorant {

enum class ExitStatus : int {
    ok = 0,             // end of standard input, or a diagnostic run
    startupFailed = 1,  // no app, app signed out or MCP off, bad endpoint URL
    inputFailed = 2,    // standard input could not be read
};

// Ends the process at once. Nothing is buffered anywhere, so nothing is lost;
// a standalone stream still open is simply dropped.
[[noreturn]] void endProcess(ExitStatus status);

}  // namespace velmorant
