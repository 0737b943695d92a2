#pragma once
// When startup gives up, the reason goes to the client too: a host shows the
// error it gets for its opening request, but for a server that ends without
// a word only "connection closed".
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/stdin_reader.hpp"

namespace velmorant {

// Waits up to `wait` for the client's first non-blank line. When it is a
// request that opens a session ("initialize", or "server/discover" from a
// client of the later protocol), answers it with the JSON-RPC error (code
// -32000) `reason`. Anything else, the end of input or no line in time: no
// answer. Returns as soon as it is decided; a read still pending is left to
// the process's end.
boost::asio::awaitable<void> answerOpeningRequest(StdinReader& input, std::string_view reason,
                                                  std::chrono::milliseconds wait);

}  // namespace velmorant
