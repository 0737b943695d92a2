/*
 * Starts a program with posix_spawn and returns in Spawned the parent's ends of the pipes wired to
 * its stdout, and to its stdin and stderr when asked. All pipe ends are close-on-exec; the child
 * gets its ends only through dup2 file actions onto 0, 1 and 2. The child starts with every signal
 * at its default and nothing blocked, and with the parent's environment minus the unset or
 * overridden names. On any failure every pipe made so far is closed and runtime_error is thrown.
 */
#include "support/spawn.hpp"

#include "support/descriptors.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace velmorant::test {

namespace {

std::string errnoText(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::vector<std::string> environmentFor(const SpawnOptions& options) {
    // An entry is dropped when its name (the text before the first '=') is in unsetEnv or is about
    // to be set from env, so an overridden name appears only once.
    auto dropped = [&](std::string_view entry) {
        const auto name = entry.substr(0, entry.find('='));
        for (const auto& n : options.unsetEnv)
            if (n == name) return true;
        for (const auto& [n, v] : options.env)
            if (n == name) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!dropped(*e)) env.emplace_back(*e);
    // For example, a parent PATH=/bin with env {PATH, /x} yields the single entry PATH=/x.
    for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
    return env;
}

// Entries of -1 are skipped, so the arrays of pipes that were never made can be passed as they
// are.
void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace

Spawned spawn(const std::string& program, const SpawnOptions& options) {
    // Writing to a child that has gone must fail with EPIPE, not kill us.
    static const bool sigpipeIgnored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipeIgnored;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool pipeIn = options.stdinFrom == StdinFrom::pipe;
    // Pipes that were not asked for stay -1. errno is saved first, since closing may change it.
    if ((pipeIn && makePipe(in) != 0) || makePipe(out) != 0 || (options.stderrPipe && makePipe(err) != 0)) {
        const int saved = errno;
        closeAll({in[0], in[1], out[0], out[1], err[0], err[1]});
        throw std::runtime_error(errnoText("pipe", saved));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (options.stdinFrom) {
    // dup2 leaves the new descriptor 0 without close-on-exec, so it survives the exec while the
    // original pipe ends close.
    case StdinFrom::pipe: posix_spawn_file_actions_adddup2(&actions, in[0], 0); break;
    case StdinFrom::devNull: posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); break;
    case StdinFrom::path: posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0); break;
    // The caller's descriptor is duplicated, not closed here; its copy on 0 is inherited even when
    // the original is close-on-exec.
    case StdinFrom::descriptor: posix_spawn_file_actions_adddup2(&actions, options.stdinFd, 0); break;
    case StdinFrom::closed:
        // addclose fails the spawn when 0 is not open here; then it is closed already.
        if (::fcntl(0, F_GETFD) >= 0) posix_spawn_file_actions_addclose(&actions, 0);
        break;
    }
    // stdout is always a pipe; without stderrPipe the child shares the parent's stderr.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.stderrPipe) posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Signals the parent ignores, such as SIGPIPE above, would otherwise stay ignored in the
    // child.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> args{program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // argv[0] is the program path. The pointers refer into args and env, which live until after
    // posix_spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = environmentFor(options);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Spawned child;
    // posix_spawn returns an error number instead of setting errno, hence rc is passed to
    // errnoText.
    const int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed in the parent whatever the result, so reading out[0] sees
    // end-of-file once the child closes its stdout.
    closeAll({in[0], out[1], err[1]});
    if (rc != 0) {
        closeAll({in[1], out[0], err[0]});
        throw std::runtime_error(errnoText("cannot start " + program, rc));
    }
    // When stdin or stderr is not piped, the matching descriptor stays -1.
    child.stdinFd = in[1];
    child.stdoutFd = out[0];
    child.stderrFd = err[0];
    return child;
}

}  // namespace velmorant::test
