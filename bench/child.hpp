#pragma once
// A program run by the benchmark: the connector, or the benchmark itself as
// a one-shot direct client (started as the tests start their children). Its
// stdin and stdout are pipes; stdout is read line by line, on the calling
// thread and with the time each read returned, so that what is measured is
// the child and not a hand-over between threads; with a timeout, so that a
// stuck child ends the run instead of hanging it. Its stderr is either
// collected by a thread or passed through.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Nanoseconds on CLOCK_MONOTONIC: the clock the stand-in stamps its event
// stream lines with.
std::int64_t monotonicNs();

// Reads LF-terminated lines from a descriptor. A line is handed out as a view
// into the reader's buffer, valid until the next call.
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    void reset(int fd) { fd_ = fd; begin_ = end_ = scanned_ = 0; }
    // Keeps room for lines of this size, so long lines are not measured with
    // the reader's own reallocations in them.
    void reserve(std::size_t bytes);

    // The next line without its LF, and the time the read that completed it
    // returned. Throws on timeout, end of stream or a read error.
    std::pair<std::string_view, std::int64_t> next(int timeoutMs = 60000);

    // The time of the first read that returns bytes after arm(): when the
    // first byte of an answer reached the reader. 0 until then.
    void armFirstRead() { firstRead_ = 0; }
    std::int64_t firstReadNs() const { return firstRead_; }

private:
    int fd_;
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;    // first byte not yet handed out
    std::size_t end_ = 0;      // end of the bytes read
    std::size_t scanned_ = 0;  // bytes after begin_ known to hold no LF
    std::int64_t lastRead_ = 0;
    std::int64_t firstRead_ = 0;
};

struct ChildOptions {
    std::vector<std::string> args;                              // after the program
    std::vector<std::pair<std::string, std::string>> env;       // added to ours
    bool collectStderr = true;                                  // false: inherit ours
};

class Child {
public:
    Child(std::string program, ChildOptions options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Writes all of the bytes (blocking).
    void write(std::string_view bytes);
    void writeLine(std::string_view text);
    void closeStdin();
    LineReader& out() { return out_; }
    int stdinFd() const { return in_; }

    // Exit status, or nothing when it is still running after the timeout.
    std::optional<int> wait(int timeoutMs);
    std::vector<std::string> stderrLines();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    LineReader out_;
    std::thread errReader_;
    std::mutex errMutex_;
    std::vector<std::string> errLines_;
    bool reaped_ = false;
};

// What /proc tells about a process (Linux).
struct ProcMemory {
    long peakKb = 0;     // VmHWM
    long currentKb = 0;  // VmRSS
};
ProcMemory procMemory(pid_t pid);
// Starts the peak (VmHWM) afresh from the current RSS; false when the kernel
// does not allow it.
bool resetPeakMemory(pid_t pid);
// How many descriptors it has open.
int openDescriptors(pid_t pid);
// CPU time of all its threads so far.
std::int64_t procCpuNs(pid_t pid);
// CPU time of the calling thread so far.
std::int64_t threadCpuNs();

}  // namespace bench
