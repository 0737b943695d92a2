// A launch command for the test build of the connector: a script in a fresh
// temporary folder that records each call's arguments and may start the
// stand-in app in the background, as /usr/bin/open would start the real one.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/subprocess.hpp"

namespace velmorant::test {

class LaunchRecorder {
public:
    // `startsApp`: the command line (after the stand-in's path) that the script
    // starts in the background; empty for a launch that starts nothing.
    explicit LaunchRecorder(std::string startsApp = {}) {
        char pattern[] = "/tmp/velmorant-launch-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::ofstream script(command());
        script << "#!/bin/sh\n"
               << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" << dir_ << "/calls'\n"
               << "printf '\\n' >> '" << dir_ << "/calls'\n";
        if (!startsApp.empty()) {
            script << "'" << paths::standin << "' " << startsApp << " --no-control </dev/null >/dev/null 2>>'" << dir_
                   << "/standin-stderr' &\n"
                   << "echo $! >> '" << dir_ << "/pids'\n";
        }
        script.close();
        ::chmod(command().c_str(), 0755);
    }
    ~LaunchRecorder() {
        std::ifstream pids(dir_ + "/pids");
        for (pid_t pid; pids >> pid;) {
            ::kill(pid, SIGKILL);
            // Not our child, so it cannot be reaped here: wait until it is gone
            // or a zombie (which holds no port any more).
            for (int i = 0; i < 500 && alive(pid); ++i) ::usleep(10000);
        }
        std::ifstream stderrFile(dir_ + "/standin-stderr");
        std::stringstream stderrText;
        stderrText << stderrFile.rdbuf();
        if (auto report = sanitizerReport(stderrText.str()))
            ADD_FAILURE() << "sanitizer report from a launched stand-in:\n" << *report;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string command() const { return dir_ + "/launch"; }

    // The arguments of each call, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::ifstream file(dir_ + "/calls", std::ios::binary);
        std::stringstream all;
        all << file.rdbuf();
        std::vector<std::vector<std::string>> result;
        std::string text = all.str(), arg;
        std::vector<std::string> current;
        for (char c : text) {
            if (c == '\0') {
                current.push_back(arg);
                arg.clear();
            } else if (c == '\n' && arg.empty()) {
                result.push_back(current);
                current.clear();
            } else {
                arg += c;
            }
        }
        return result;
    }

private:
    static bool alive(pid_t pid) {
#if !defined(__linux__)
        // Without /proc a process that has ended but not been reaped still
        // counts as alive here.
        return ::kill(pid, 0) == 0;
#endif
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return false;
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }

    std::string dir_;
};

}  // namespace velmorant::test
