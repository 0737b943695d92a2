/*
 * Gives the HTTP client's own failures an error category and turns any transport or parser error
 * into a short sentence for a user. makeError pairs an HttpClientError with one ClientErrors
 * instance. describeFailure checks the known Asio and Beast conditions first and falls back to the
 * error's own message.
 */
#include "platform/http_failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace velmorant {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

class ClientErrors : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "velmorant.http"; }
    std::string message(int code) const override {
        switch (static_cast<HttpClientError>(code)) {
            case HttpClientError::portOutOfRange: return "port out of range";
            case HttpClientError::lineBreakInHeader: return "a header value holds a line break";
        }
        // Values outside the enum, such as 0 or 3, end up here with their number.
        return "HTTP client error " + std::to_string(code);
    }
};

const boost::system::error_category& httpCategory() {
    return http::make_error_code(http::error::bad_version).category();
}

}  // namespace

error_code makeError(HttpClientError error) {
    // One instance for the whole process, built on the first call, so every error code made here
    // carries the same category object.
    static const ClientErrors category;
    return error_code(static_cast<int>(error), category);
}

std::string describeFailure(const error_code& error) {
    if (error == http::error::end_of_stream || error == http::error::partial_message ||
        error == http::error::short_read || error == asio::error::eof || error == asio::error::broken_pipe)
        return "the app closed the connection before its answer was complete";
    if (error == beast::error::timeout || error == asio::error::timed_out) return "the app did not answer in time";
    if (error == asio::error::connection_refused) return "Connection refused";
    if (error == asio::error::connection_reset) return "the app reset the connection";
    // Every other error of the parser's: a bad status line, field, chunk or length.
    if (error.category() == httpCategory()) return "the app's answer was not valid HTTP";
    return error.message();
}

}  // namespace velmorant
