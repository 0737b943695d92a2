// The ports the connector looks for the app on.
#pragma once

#include <string>

namespace velmorant::test {

inline constexpr unsigned short firstCandidatePort = 48620;
inline constexpr unsigned short lastCandidatePort = 48629;

// The machine-wide lock that every user of the candidate ports holds while it
// runs (see port_lock_main.cpp; scripts take it with flock(1)).
inline constexpr char const* candidatePortsLock = "/tmp/velmorant-candidate-ports.lock";

// True when every candidate port can be listened on at 127.0.0.1. Otherwise
// false, and `why` (if given) names the taken ports, for a failure message.
bool portsFree(std::string* why = nullptr);

}  // namespace velmorant::test
