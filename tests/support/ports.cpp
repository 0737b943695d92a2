#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmorant::test {

bool portsFree(std::string* why) {
    std::string taken;
    for (unsigned port = firstCandidatePort; port <= lastCandidatePort; ++port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the app does
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
            taken += (taken.empty() ? "" : ", ") + std::to_string(port) + " (" + std::strerror(errno) + ")";
        ::close(fd);
    }
    if (why && !taken.empty()) *why = "ports in use on 127.0.0.1: " + taken;
    return taken.empty();
}

}  // namespace velmorant::test
