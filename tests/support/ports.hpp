// The ports the connector looks for the app on.
#pragma once

#include <string>

namespace velmorant::test {

inline constexpr unsigned short firstCandidatePort = 48620;
inline constexpr unsigned short lastCandidatePort = 48629;

// The machine-wide lock that every user of the candidate ports holds while it
// runs (see port_lock_main.cpp; scripts take it with flock(1)).
inline constexpr char const* candidatePortsLock = "/tmp/velmorant-candidate-ports.lock";

// True when something can listen on 127.0.0.1:`port` the way the app does
// (with the address marked reusable); otherwise false, and `why` says why.
bool canListen(unsigned short port, std::string* why = nullptr);

// True when every candidate port but `except` (0: none) can be listened on
// at 127.0.0.1. Otherwise false, and `why` (if given) names the taken ports,
// for a failure message.
bool portsFree(std::string* why = nullptr, unsigned short except = 0);

// Waits, for at most a little over a minute, until every candidate port is
// free: a port may still be held by a closed connection in TIME_WAIT (one of
// some other program's, the kernel having picked that port for it). Says so
// on stderr when it had to wait. False, with `why`, when they stay taken.
bool awaitPortsFree(std::string* why = nullptr);

}  // namespace velmorant::test
