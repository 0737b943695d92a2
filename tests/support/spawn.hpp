// Starting a program as a child process with posix_spawn: the one way the
// end-to-end tests and the benchmark start the connector, the stand-in app
// and the shells around them.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace velmorant::test {

// The environment variables the connector (and its test build) reads. A
// child started for a test or a benchmark gets none of them from the
// machine, only those the caller sets.
inline const std::vector<std::string> connectorVariables = {
    "VELMORANT_MCP_DIAG",          "VELMORANT_MCP_TOKEN",           "VELMORANT_MCP_PORT",
    "VELMORANT_MCP_AUTOLAUNCH",    "VELMORANT_APP_PATH",            "VELMORANT_TEST_LAUNCH_COMMAND",
    "VELMORANT_TEST_LAUNCH_WINDOW", "VELMORANT_TEST_INACTIVITY_MS",  "VELMORANT_TEST_REOPEN_MS",
};

// Where the child's standard input comes from.
enum class StdinFrom {
    pipe,        // a pipe the caller writes to
    devNull,     // /dev/null
    path,        // SpawnOptions::stdinPath, opened read-only (a directory too)
    descriptor,  // a duplicate of SpawnOptions::stdinFd (a terminal, a socket)
    closed,      // descriptor 0 is not open at all
};

struct SpawnOptions {
    std::vector<std::string> args;                         // without argv[0]
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::vector<std::string> unsetEnv;                     // removed
    StdinFrom stdinFrom = StdinFrom::pipe;
    std::string stdinPath;
    int stdinFd = -1;
    bool stderrPipe = true;  // false: the child writes to our own stderr
};

// Options that only say where standard input comes from.
inline SpawnOptions withStdin(StdinFrom from) {
    SpawnOptions options;
    options.stdinFrom = from;
    return options;
}
inline SpawnOptions withStdinFrom(std::string path) {
    auto options = withStdin(StdinFrom::path);
    options.stdinPath = std::move(path);
    return options;
}
inline SpawnOptions withStdinFrom(int fd) {
    auto options = withStdin(StdinFrom::descriptor);
    options.stdinFd = fd;
    return options;
}

// The child and our ends of its pipes (close-on-exec, -1 where there is none).
struct Spawned {
    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

// Starts `program` (an absolute path) with default signal handling and no
// signal blocked, whatever the caller has set up, and the caller's
// environment as `options` changes it. Throws std::runtime_error when it
// cannot start.
Spawned spawn(const std::string& program, const SpawnOptions& options);

}  // namespace velmorant::test
