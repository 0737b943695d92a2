/*
 * Starts a program with piped stdin and stdout (and stderr when asked) and reads its stdout as
 * LF-terminated lines stamped with the time of the read that brought them. LineReader keeps unread
 * bytes in one growable buffer, and each read waits in poll() under a timeout. When stderr is
 * collected, a thread drains it into a mutex-guarded vector. wait() polls waitpid and joins that
 * thread once the child is reaped. Free functions read /proc for a process's memory, open
 * descriptors and CPU time.
 */
#include "child.hpp"

#include "support/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // One nanosecond count; an int64 holds about 292 years of it.
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t threadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Only grows. It moves the unread bytes [begin_, end_) to the front of the new buffer, and
// scanned_ stays valid because it counts from begin_.
void LineReader::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    std::unique_ptr<char[]> bigger(new char[bytes]);
    std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(bigger);
    capacity_ = bytes;
}

// scanned_ keeps memchr off bytes already searched. For example, 100 buffered bytes with no LF
// give scanned_ = 100, and after a 50-byte read only those 50 bytes are searched.
std::pair<std::string_view, std::int64_t> LineReader::next(int timeoutMs) {
    for (;;) {
        const char* from = data_.get() + begin_ + scanned_;
        if (const void* lf = std::memchr(from, '\n', end_ - begin_ - scanned_)) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - data_.get());
            std::string_view line(data_.get() + begin_, at - begin_);
            begin_ = at + 1;
            scanned_ = 0;
            // If the line was already buffered by an earlier read, the stamp is that read's time,
            // not this call's.
            return {line, lastRead_};
        }
        scanned_ = end_ - begin_;
        // Room for the next read: move what is left to the front, grow when full.
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // Keeps at least 64 KiB free for each read by doubling, with 256 KiB as the minimum. A
        // first call goes from 0 to 256 KiB; 256 KiB with 200 KiB used becomes 512 KiB.
        if (capacity_ - end_ < 64 * 1024) reserve(std::max<std::size_t>(2 * capacity_, 256 * 1024));
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, timeoutMs);
        // An interrupted poll starts over with the full timeout, so the timeout is per wait and
        // not per line.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("poll");
        if (ready == 0) throw std::runtime_error("no line within " + std::to_string(timeoutMs) + " ms");
        const ssize_t got = ::read(fd_, data_.get() + end_, capacity_ - end_);
        // Stamped as soon as read returns, before its result is checked, so the time excludes the
        // bookkeeping below.
        lastRead_ = monotonicNs();
        if (got == 0) throw std::runtime_error("the stream ended");
        // EINTR and EAGAIN fall through to another poll without adding bytes.
        if (got < 0 && errno != EINTR && errno != EAGAIN) fail("read");
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            // Set only by the first read after armFirstRead() that returns bytes.
            if (firstRead_ == 0) firstRead_ = lastRead_;
        }
    }
}

Child::Child(std::string program, ChildOptions options) {
    // The connector's own settings are never taken from the caller's shell:
    // a value there must not steer the run.
    velmorant::test::SpawnOptions spawn;
    spawn.args = std::move(options.args);
    spawn.env = std::move(options.env);
    spawn.unsetEnv = velmorant::test::connectorVariables;
    spawn.stderrPipe = options.collectStderr;
    const auto child = velmorant::test::spawn(program, spawn);
    pid_ = child.pid;
    in_ = child.stdinFd;
    outFd_ = child.stdoutFd;
    out_.reset(outFd_);
    errFd_ = child.stderrFd;
    if (errFd_ >= 0) {
        // The thread uses this object's members; the destructor joins it before they are
        // destroyed. It ends when next() throws at the end of the stream (or after a day without a
        // line).
        errReader_ = std::thread([this] {
            LineReader lines(errFd_);
            try {
                for (;;) {
                    auto [line, when] = lines.next(24 * 3600 * 1000);
                    (void)when;
                    std::lock_guard lock(errMutex_);
                    errLines_.emplace_back(line);
                }
            } catch (const std::exception&) {
            }
        });
    }
}

Child::~Child() {
    closeStdin();
    // Closing stdin first lets the child end at end of input. It gets 3 s for that, then SIGKILL
    // and up to 10 s more.
    if (!wait(3000)) {
        ::kill(pid_, SIGKILL);
        wait(10000);
    }
    if (errReader_.joinable()) errReader_.join();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void Child::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes; the loop sends the rest.
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write to child");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Child::writeLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    // Builds one buffer so the text and its LF go out together.
    line.append(text).push_back('\n');
    write(line);
}

void Child::closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Polls about every millisecond; timeoutMs counts polls, so the real wait can be longer. A signal
// death maps to 128 + signal (SIGKILL gives 137). A call after reaping returns 0, and a waitpid
// error other than EINTR gives -1.
std::optional<int> Child::wait(int timeoutMs) {
    if (reaped_) return 0;
    for (int waited = 0;; waited += 1) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Its stderr has ended with it: collect the last lines.
            if (errReader_.joinable()) errReader_.join();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) return -1;
        // Checked after each waitpid, so a timeout of 0 still tries once.
        if (waited >= timeoutMs) return std::nullopt;
        ::usleep(1000);
    }
}

std::vector<std::string> Child::stderrLines() {
    std::lock_guard lock(errMutex_);
    return errLines_;
}

// Leaves a field at 0 when the file can't be read or lacks its key; values are in kB as /proc
// reports them.
ProcMemory procMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    ProcMemory memory;
    std::string key;
    long value = 0;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        fields >> key >> value;
        if (key == "VmHWM:") memory.peakKb = value;
        if (key == "VmRSS:") memory.currentKb = value;
    }
    return memory;
}

bool resetPeakMemory(pid_t pid) {
    // "5" resets the peak RSS to the current one (Linux 4.0 and later).
    std::ofstream file("/proc/" + std::to_string(pid) + "/clear_refs");
    file << "5";
    file.flush();
    // False when the file can't be opened or the write fails.
    return bool(file);
}

int openDescriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return -1;
    int count = 0;
    // Skips "." and ".."; the result is -1 when the directory can't be opened.
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

std::int64_t procCpuNs(pid_t pid) {
    // schedstat has nanoseconds; stat only clock ticks.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::int64_t total = 0;
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return -1;
    // Adds the first schedstat field of each thread; a thread that has gone before its file is
    // read adds nothing.
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        std::int64_t runNs = 0;
        if (schedstat >> runNs) total += runNs;
    }
    ::closedir(dir);
    return total;
}

}  // namespace bench
