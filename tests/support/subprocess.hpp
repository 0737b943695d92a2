// A child process for end-to-end tests: started with spawn(), its stdin
// fed by the test, its stdout and stderr collected by background threads.
// Every wait takes a timeout; the destructor kills and reaps the child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/spawn.hpp"

namespace velmorant::test {

using namespace std::chrono_literals;

struct ExitStatus {
    bool signaled = false;  // killed by a signal rather than exiting
    int code = 0;           // exit status, or the signal number when signaled

    bool exitedWith(int status) const { return !signaled && code == status; }
    bool killedBy(int signal) const { return signaled && code == signal; }
    std::string describe() const;  // "exit 0", "signal 9 (Killed)"
};

// Whether this build runs under AddressSanitizer: memory figures and address
// space limits then mean nothing.
bool isSanitizedBuild();

// The sanitizer report in a child's stderr, from its first line on; nothing
// when there is none or this build is not sanitized. Each Subprocess checks
// its child's stderr when it is destroyed and fails the running test on a
// report, so a fault in the connector or the stand-in cannot go unnoticed.
std::optional<std::string> sanitizerReport(std::string_view stderrText);

class Subprocess {
public:
    // `program` is an absolute path. Throws std::runtime_error when it cannot start.
    explicit Subprocess(std::string program, SpawnOptions options = {});
    ~Subprocess();
    Subprocess(Subprocess const&) = delete;
    Subprocess& operator=(Subprocess const&) = delete;

    pid_t pid() const { return pid_; }

    // stdin; false when the child no longer reads it
    bool writeRaw(std::string_view bytes);
    bool writeLine(std::string_view text) { return writeRaw(std::string(text) + "\n"); }
    void closeStdin();

    // The next LF-terminated stdout line, without its LF (other bytes, CR
    // included, as written). Empty when none comes within the timeout or
    // stdout ended first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
    std::string stdoutSoFar() const;  // everything written so far, read or not
    bool stdoutEnded() const;

    std::vector<std::string> stderrLines() const;  // complete lines so far, without LF
    std::string stderrText() const;                 // all of stderr so far
    // The first stderr line (since the start) matching, waiting for it.
    std::optional<std::string> waitForStderr(std::function<bool(std::string const&)> const& match,
                                             std::chrono::milliseconds timeout = 10s);
    std::optional<std::string> waitForStderr(std::string_view substring,
                                             std::chrono::milliseconds timeout = 10s);

    // The exit status once the child has ended; empty if it still runs.
    // Once it has ended, what it wrote has been collected too (unless
    // something it started holds its stdout or stderr open).
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = 10s);
    bool running();
    void signal(int sig);  // e.g. SIGTERM
    void kill();           // SIGKILL

private:
    void collect(int fd, bool isStdout);
    bool reap(bool block);

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<ExitStatus> exit_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::size_t outRead_ = 0;
    bool outEnded_ = false;
    std::string err_;
    std::string errPartial_;  // the line being written
    std::vector<std::string> errLines_;
    bool errEnded_ = false;
    std::atomic<bool> quit_{false};
    std::thread outThread_;
    std::thread errThread_;
};

}  // namespace velmorant::test
