#pragma once
// How much the relay takes on at once. Past these bounds reading standard
// input pauses, and the pipe pushes back on the client: nothing is dropped,
// and memory stays bounded.
#include <cstddef>

namespace velmorant::bounds {

// Client requests sent and not yet answered. A request's answer frees its
// place even while the app keeps its event stream open.
inline constexpr std::size_t requestsInFlight = 64;
// The client's notifications and its answers to the app's requests, sent and
// not yet delivered; they never wait behind requests.
inline constexpr std::size_t othersInFlight = 64;
// The bytes of the messages in flight: a message that would pass this waits
// (unless nothing is in flight, so that a single huge one still goes).
inline constexpr std::size_t bytesInFlight = 16 * 1024 * 1024;
// Messages read but not yet sent, because one of the two bounds above is
// reached; reading stops once this many (or this many bytes) wait.
inline constexpr std::size_t aheadMessages = 64;
inline constexpr std::size_t aheadBytes = 4 * 1024 * 1024;
// Event streams still relayed after their request was answered; past this
// the oldest is closed, so an app cannot use up the connector's descriptors.
inline constexpr std::size_t answeredStreams = 64;

}  // namespace velmorant::bounds
