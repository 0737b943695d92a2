#pragma once
// The HTTP client's own failures, and every transport failure told in the
// connector's words.
#include <string>

#include <boost/system/error_code.hpp>

namespace velmorant {

enum class HttpClientError {
    portOutOfRange = 1,  // a port outside 0..65535
    lineBreakInHeader,   // a header name or value that would end its line early
};

boost::system::error_code makeError(HttpClientError error);

// A failure to reach the app or to read its answer, as a user reads it after
// "forward failed: " or "Could not reach Velmorant: ".
std::string describeFailure(const boost::system::error_code& error);

}  // namespace velmorant
