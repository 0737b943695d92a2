/*
 * Starts a program directly with posix_spawn, passing it this process's environment, then blocks
 * in waitpid until the child exits; the result says only whether the spawn succeeded.
 */
#include "platform/child_process.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace velmorant {

bool runAndWait(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t child = 0;
    if (::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // The wait is retried only when a signal interrupts it; the child's exit status is never
    // examined.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace velmorant
