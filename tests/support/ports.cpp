#include "support/ports.hpp"

#include "support/descriptors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

namespace velmorant::test {

bool canListen(unsigned short port, std::string* why) {
    int fd = makeSocket(AF_INET, SOCK_STREAM);
    if (fd < 0) {
        if (why) *why = std::strerror(errno);
        return false;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the app does
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    // errno comes from whichever of bind or listen failed.
    if (!ok && why) *why = std::strerror(errno);
    ::close(fd);
    return ok;
}

bool portsFree(std::string* why, unsigned short except) {
    std::string taken;
    // The counter is unsigned int rather than unsigned short, so incrementing past the last port
    // cannot wrap back to zero.
    for (unsigned port = firstCandidatePort; port <= lastCandidatePort; ++port) {
        if (port == except) continue;
        std::string error;
        if (!canListen(static_cast<unsigned short>(port), &error))
            taken += (taken.empty() ? "" : ", ") + std::to_string(port) + " (" + error + ")";
    }
    if (why && !taken.empty()) *why = "ports in use on 127.0.0.1: " + taken;
    return taken.empty();
}

bool awaitPortsFree(std::string* why) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    // Polls every 50 ms and gives up after more than 65 s, leaving `why` from the last check.
    while (!portsFree(why)) {
        if (std::chrono::steady_clock::now() - start > 65s) return false;
        std::this_thread::sleep_for(50ms);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // Only waits longer than 1 s are reported.
    if (waited > 1s)
        std::cerr << "waited " << std::chrono::duration_cast<std::chrono::seconds>(waited).count()
                  << " s for the candidate ports to be free\n";
    return true;
}

}  // namespace velmorant::test
