/*
 * Runs a child started by spawn and collects its stdout and stderr on two reader threads. Each
 * thread polls its pipe and appends to buffers guarded by mutex_, notifying changed_ after each
 * chunk. readLine, waitForStderr and wait sleep on changed_ with a timeout. reap turns the waitpid
 * status into exit_ and caches it, so later queries never wait again. The destructor closes stdin,
 * kills and reaps a child that is still running, gives the readers up to 2 s to reach end-of-file,
 * sets quit_, joins them, and then checks stderr for a sanitizer report.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velmorant::test {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__; Clang reports AddressSanitizer through __has_feature instead.
constexpr bool sanitizedBuild = true;  // g++ -fsanitize=address
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitizedBuild = true;  // clang++ -fsanitize=address
#else
constexpr bool sanitizedBuild = false;
#endif
#else
constexpr bool sanitizedBuild = false;
#endif

}  // namespace

bool isSanitizedBuild() { return sanitizedBuild; }

// The markers are tried in order. For the first one found, everything from the start of its line
// to the end of stderr is returned, so "x\n==7==ERROR: AddressSanitizer: y" gives "==7==ERROR:
// AddressSanitizer: y".
std::optional<std::string> sanitizerReport(std::string_view stderrText) {
    if (!sanitizedBuild) return std::nullopt;
    for (std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
        auto at = stderrText.find(marker);
        if (at == std::string_view::npos) continue;
        auto lineStart = stderrText.rfind('\n', at);
        return std::string(stderrText.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1));
    }
    return std::nullopt;
}

std::string ExitStatus::describe() const {
    if (!signaled) return "exit " + std::to_string(code);
    // strsignal supplies the system's name for the signal, as in "signal 9 (Killed)".
    return "signal " + std::to_string(code) + " (" + strsignal(code) + ")";
}

Subprocess::Subprocess(std::string program, SpawnOptions options) {
    // stderr is forced to a pipe whatever the caller asked for, since a reader thread always
    // collects it.
    options.stderrPipe = true;
    const auto child = spawn(program, options);
    pid_ = child.pid;
    stdin_ = child.stdinFd;
    // Each reader owns its descriptor and closes it when it stops.
    outThread_ = std::thread([this, fd = child.stdoutFd] { collect(fd, true); });
    errThread_ = std::thread([this, fd = child.stderrFd] { collect(fd, false); });
}

Subprocess::~Subprocess() {
    closeStdin();
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    {
        // Something the child started may still hold its pipes open: give the
        // readers a moment to see the end, then stop them.
        std::unique_lock lock(mutex_);
        // Bounded, so that a grandchild holding the pipes open cannot hang the destructor.
        changed_.wait_for(lock, 2s, [&] { return outEnded_ && errEnded_; });
    }
    // Each reader notices quit_ within one 50 ms poll.
    quit_ = true;
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    if (auto report = sanitizerReport(err_)) ADD_FAILURE() << "sanitizer report from child " << pid_ << ":\n" << *report;
}

void Subprocess::collect(int fd, bool isStdout) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The short poll timeout lets quit_ be seen even when neither data nor end-of-file ever
        // comes.
        int ready = ::poll(&p, 1, 50);
        if (quit_) break;
        if (ready < 0 && errno == EINTR) continue;
        // A timeout polls again; any other poll error ends reading.
        if (ready <= 0) {
            if (ready < 0) break;
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 is end-of-file, when every writer has closed the pipe; other read errors end reading
        // too.
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        if (isStdout) {
            out_.append(buf, std::size_t(n));
        } else {
            err_.append(buf, std::size_t(n));
            // errPartial_ holds the unfinished line. Chunks "ab\nc" and then "d\n" yield the lines
            // "ab" and then "cd".
            errPartial_.append(buf, std::size_t(n));
            std::size_t from = 0;
            for (std::size_t nl; (nl = errPartial_.find('\n', from)) != std::string::npos; from = nl + 1)
                errLines_.push_back(errPartial_.substr(from, nl - from));
            errPartial_.erase(0, from);
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (isStdout) {
        outEnded_ = true;
    } else {
        errEnded_ = true;
        // A last stderr line without its LF still counts once the pipe has ended.
        if (!errPartial_.empty()) errLines_.push_back(std::move(errPartial_));
    }
    changed_.notify_all();
}

bool Subprocess::writeRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        // Returns false if stdin has already been closed.
        if (stdin_ < 0) return false;
        ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Any other write failure, such as the child no longer reading, reports false.
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

void Subprocess::closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // With -1 stored, a second call, such as the one from the destructor, does nothing.
    stdin_ = -1;
}

std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t nl = std::string::npos;
    // The search starts at outRead_ so that lines already returned are skipped, while out_ keeps
    // everything for stdoutSoFar.
    changed_.wait_for(lock, timeout, [&] {
        nl = out_.find('\n', outRead_);
        return nl != std::string::npos || outEnded_;
    });
    // A final fragment without LF is never returned as a line; it shows only in stdoutSoFar.
    if (nl == std::string::npos) return std::nullopt;
    std::string line = out_.substr(outRead_, nl - outRead_);
    outRead_ = nl + 1;
    return line;
}

std::string Subprocess::stdoutSoFar() const {
    std::lock_guard lock(mutex_);
    return out_;
}

bool Subprocess::stdoutEnded() const {
    std::lock_guard lock(mutex_);
    return outEnded_;
}

std::vector<std::string> Subprocess::stderrLines() const {
    std::lock_guard lock(mutex_);
    return errLines_;
}

std::string Subprocess::stderrText() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::optional<std::string> Subprocess::waitForStderr(std::function<bool(std::string const&)> const& match,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // checked persists across wake-ups so that each line is tested once. It starts at 0, so lines
    // written before the call count too.
    std::size_t checked = 0;
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (; checked < errLines_.size(); ++checked)
            if (match(errLines_[checked])) {
                found = errLines_[checked];
                return true;
            }
        // Ending stops the wait; found is then empty unless a line matched.
        return errEnded_;
    });
    return found;
}

std::optional<std::string> Subprocess::waitForStderr(std::string_view substring,
                                                     std::chrono::milliseconds timeout) {
    return waitForStderr([&](std::string const& line) { return line.find(substring) != std::string::npos; },
                         timeout);
}

bool Subprocess::reap(bool block) {
    // The status is cached because a reaped child cannot be waited for again.
    if (exit_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // 0 from WNOHANG means the child still runs; an error also leaves exit_ empty.
    if (r != pid_) return false;
    if (WIFSIGNALED(status)) exit_ = ExitStatus{true, WTERMSIG(status)};
    else exit_ = ExitStatus{false, WEXITSTATUS(status)};
    return true;
}

std::optional<ExitStatus> Subprocess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 2 ms rather than blocking in waitpid, so the timeout holds.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    // What the child wrote just before it ended is collected before the
    // caller looks at it (unless a grandchild still holds the pipes). The
    // bound is generous: on a busy machine the collecting threads may wait
    // long for their turn.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [this] { return outEnded_ && errEnded_; });
    return exit_;
}

// Reaps the child as a side effect once it has ended.
bool Subprocess::running() { return !reap(false); }

void Subprocess::signal(int sig) {
    // Once the child has been reaped its pid may belong to another process, so no signal is sent.
    if (pid_ > 0 && !reap(false)) ::kill(pid_, sig);
}

void Subprocess::kill() { signal(SIGKILL); }

}  // namespace velmorant::test
