// Pipes and sockets for the tests, made with the calls every POSIX system
// has (macOS lacks pipe2, accept4 and the SOCK_ flags) and marked
// close-on-exec, so that no child started by a test inherits them.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmorant::test {

// Sets the descriptor's close-on-exec flag, and the non-blocking one when
// asked; returns it (-1 stays -1).
inline int markCloseOnExec(int fd, bool nonBlocking = false) {
    if (fd < 0) return fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// pipe(), both ends close-on-exec (and non-blocking when asked); 0 or -1.
inline int makePipe(int ends[2], bool nonBlocking = false) {
    if (::pipe(ends) != 0) return -1;
    markCloseOnExec(ends[0], nonBlocking);
    markCloseOnExec(ends[1], nonBlocking);
    return 0;
}

inline int makeSocket(int domain, int type, bool nonBlocking = false) {
    return markCloseOnExec(::socket(domain, type, 0), nonBlocking);
}

inline int makeSocketPair(int ends[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return -1;
    markCloseOnExec(ends[0]);
    markCloseOnExec(ends[1]);
    return 0;
}

inline int acceptConnection(int listener) { return markCloseOnExec(::accept(listener, nullptr, nullptr)); }

}  // namespace velmorant::test
