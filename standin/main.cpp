// velmorant-standin: plays the Velmorant app on 127.0.0.1 for the
// connector's tests, benchmarks and demo.
//
//   velmorant-standin --port P [--app NAME] [--state STATE]
//                     [--version TEXT | --no-version] [--token T]
//                     [--mode json|sse] [--no-get-stream] [--demo] [--no-control]
//
// Prints {"ready":true,"port":P} once listening. Unless --no-control it then
// takes JSON commands on stdin (see control.cpp) and exits when stdin ends.
#include "state.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

[[noreturn]] void usage(std::string const& problem) {
    std::cerr << "velmorant-standin: " << problem << "\n"
              << "usage: velmorant-standin --port P [--app NAME] [--state STATE] [--version TEXT | --no-version]\n"
              << "                         [--token T] [--mode json|sse] [--no-get-stream] [--demo] [--no-control]\n";
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    namespace net = standin::net;
    std::signal(SIGPIPE, SIG_IGN);

    net::io_context ioc;
    standin::App app{ioc};
    auto& s = app.settings;
    std::optional<long> port;
    bool control = true;
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--port") {
            auto text = value();
            char* end = nullptr;
            port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || *port < 0 || *port > 65535) usage("bad port " + text);
        } else if (arg == "--app") s.app = value();
        else if (arg == "--state") s.state = value();
        else if (arg == "--version") s.version = standin::json::value(value());
        else if (arg == "--no-version") s.version.reset();
        else if (arg == "--token") s.token = value();
        else if (arg == "--mode") {
            auto mode = value();
            if (mode == "json") s.mode = standin::Mode::json;
            else if (mode == "sse") s.mode = standin::Mode::sse;
            else usage("--mode is json or sse");
        } else if (arg == "--no-get-stream") s.getStream = false;
        else if (arg == "--demo") demo = true;
        else if (arg == "--no-control") control = false;
        else usage("unknown option " + arg);
    }
    if (!port) usage("--port is required");

    if (auto error = app.listen(static_cast<unsigned short>(*port))) {
        app.emit({{"ready", false}, {"error", *error}});
        return 2;
    }
    app.emit({{"ready", true}, {"port", app.listeningPort}});
    if (demo) {
        std::cerr << "[velmorant-standin] listening on 127.0.0.1:" << app.listeningPort << std::endl;
        app.startDemo();
    }

    // stdin is read on its own thread; each line is handled on the io thread,
    // which is the only one writing to stdout.
    std::atomic<bool> stdinEnded{false};
    std::thread reader;
    if (control) {
        reader = std::thread([&] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.empty() || line == "\r") continue;
                net::post(ioc, [&app, line] { app.emit(app.control(line)); });
            }
            stdinEnded = true;
            net::post(ioc, [&app] { app.quit(); });
        });
    }
    ioc.run();
    std::cout.flush();
    if (reader.joinable()) {
        if (!stdinEnded) std::_Exit(0);  // stopped by a signal while the reader still waits on stdin
        reader.join();
    }
    return 0;
}
