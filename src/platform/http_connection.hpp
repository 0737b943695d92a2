#pragma once
// One connection to the app, and the steps of an exchange on it: send the
// request, then read the head of the final answer. The steps are written over
// any stream, so they run the same on a TCP connection and on an in-memory one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/none.hpp>
#include <boost/system/error_code.hpp>

#include "platform/completion.hpp"
#include "platform/http_client.hpp"

namespace velmorant {

struct HttpConnection {
    explicit HttpConnection(const boost::asio::any_io_executor& executor) : stream(executor) {
        // Beast reads as much as the buffer has room for, and the parser
        // hands the body out at once and leaves the buffer empty: without
        // room made here it would read 512 bytes at a time.
        buffer.reserve(HttpExchange::readSize);
    }
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
};

// Whether an idle connection may carry the next request: the app has not
// closed it and has sent nothing on it since its last answer. Never waits.
bool readyForReuse(boost::asio::ip::tcp::socket& socket);

// The most an answer's head may take, empty lines ahead of it included.
inline constexpr std::size_t headLimit = 1024 * 1024;

// A request's head and its body, sent as one.
using RequestBuffers = std::array<boost::asio::const_buffer, 2>;

// Where an attempt to exchange a request for an answer's head failed.
enum class FailedWhile { sending, awaitingHead };

// The one rule for sending a request twice. Only a send that failed on a
// reused connection goes again, once, on a fresh connection: the app cannot
// hold the whole request then, and the connection most likely went stale
// while it sat idle. Once the request is written in full the app may have
// read it and acted on it (a POST with side effects), so whatever fails after
// that is returned, never hidden behind a second run. A cancelled or timed
// out send is not tried again either.
inline bool sendAgainOnFreshConnection(bool reusedConnection, FailedWhile stage, const boost::system::error_code& error) {
    return reusedConnection && stage == FailedWhile::sending && error != boost::asio::error::operation_aborted &&
           error != boost::beast::error::timeout;
}

// Writes what fits the socket's send buffer now, without a wait, and returns
// how many bytes that was; a full send buffer is no error.
std::size_t sendNow(boost::asio::ip::tcp::socket& socket, const RequestBuffers& message, boost::system::error_code& ec);

// Drops the empty lines (CR LF or a lone LF) at the front of `buffer` and
// returns how many bytes they took.
std::size_t dropEmptyLines(boost::beast::flat_buffer& buffer);

// Whether `head`, the start of an answer, holds a whole status line with a
// code below 400: the app has taken the request and begun to answer it.
bool statusLineBelow400(std::string_view head);

// Sends the whole request. Most requests fit the socket's send buffer: on a
// TCP connection they are written here and now, which costs no trip through
// the event loop, and only what does not fit is left to an asynchronous write.
// beforeWait(stream) is called before each wait, to set its timeout.
template <class Stream, class BeforeWait>
boost::asio::awaitable<boost::system::error_code> sendRequest(Stream& stream, const RequestBuffers& message,
                                                              BeforeWait& beforeWait) {
    std::size_t sent = 0;
    if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
        boost::system::error_code ec;
        sent = sendNow(stream.socket(), message, ec);
        if (ec) co_return ec;
    }
    boost::beast::buffers_suffix<RequestBuffers> rest(message);
    rest.consume(sent);
    if (boost::beast::buffer_bytes(rest) == 0) co_return boost::system::error_code{};
    beforeWait(stream);
    auto [ec, written] =
        co_await boost::asio::async_write(stream, rest, errorAsValue);
    (void)written;
    co_return ec;
}

// Reads one answer's head into `parser`; what follows it stays in `buffer`.
// Empty lines before the status line are skipped, as HTTP/1.1 asks of a
// client (Beast's parser would take them for a bad version). Sets `*began`
// once a status line below 400 has arrived, even when the rest of the head
// then fails to come.
template <class Stream, class Parser, class BeforeWait>
boost::asio::awaitable<boost::system::error_code> readHead(Stream& stream, boost::beast::flat_buffer& buffer,
                                                           Parser& parser, BeforeWait& beforeWait,
                                                           bool* began = nullptr) {
    namespace http = boost::beast::http;
    std::size_t skipped = 0;
    for (;;) {
        if (!parser.got_some()) {
            skipped += dropEmptyLines(buffer);
            if (skipped > headLimit) co_return http::error::header_limit;
        }
        // A CR alone may be the start of one more empty line: wait for the next byte.
        const bool loneCr = !parser.got_some() && buffer.size() == 1 &&
                            *static_cast<const char*>(buffer.data().data()) == '\r';
        if (began && !*began && !parser.got_some()) {
            *began = statusLineBelow400(
                std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        }
        if (buffer.size() > 0 && !loneCr) {
            // Parsed here and now: Beast's read would post itself to finish
            // when the whole head has come with the bytes already read.
            boost::system::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec && ec != http::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return boost::system::error_code{};
        }
        beforeWait(stream);
        auto [ec, got] = co_await stream.async_read_some(
            buffer.prepare(boost::beast::read_size(buffer, HttpExchange::readSize)),
            errorAsValue);
        buffer.commit(got);
        if (ec == boost::asio::error::eof) {
            co_return parser.got_some() || buffer.size() > 0 ? http::error::partial_message
                                                             : http::error::end_of_stream;
        }
        if (ec) co_return ec;
    }
}

// Reads answers' heads until the final one, each into a fresh parser. An
// interim answer (100 Continue, 102 Processing, 103 Early Hints) has no body
// and the final answer follows it; 101 is final, the connection then speaks
// another protocol. `*began` as for readHead; an interim answer sets it too.
template <class Stream, class Parser, class BeforeWait>
boost::asio::awaitable<boost::system::error_code> readFinalHead(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                std::optional<Parser>& parser,
                                                                BeforeWait& beforeWait, bool* began = nullptr) {
    for (;;) {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(headLimit));
        parser->body_limit(boost::none);
        if (auto ec = co_await readHead(stream, buffer, *parser, beforeWait, began)) co_return ec;
        const unsigned status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) co_return boost::system::error_code{};
        if (began) *began = true;
    }
}

// Sends the request on `connection` and reads the final answer's head into
// `parser`; a request may go a second time only as sendAgainOnFreshConnection
// says, on a connection from connectFresh(), which completes with
// std::pair<error_code, std::unique_ptr<Connection>>. On a failure
// `connection` is left empty: a connection that failed is never used again.
// `*began` tells, after a failure, whether the app had begun to answer.
template <class Connection, class Parser, class ConnectFresh, class BeforeWait>
boost::asio::awaitable<boost::system::error_code> sendAndReadHead(std::unique_ptr<Connection>& connection,
                                                                  bool reused, const RequestBuffers& message,
                                                                  std::optional<Parser>& parser,
                                                                  ConnectFresh& connectFresh,
                                                                  BeforeWait& beforeWait, bool* began = nullptr) {
    for (;;) {
        FailedWhile stage = FailedWhile::sending;
        auto ec = co_await sendRequest(connection->stream, message, beforeWait);
        if (!ec) {
            stage = FailedWhile::awaitingHead;
            ec = co_await readFinalHead(connection->stream, connection->buffer, parser, beforeWait, began);
        }
        if (!ec) co_return ec;
        connection.reset();
        if (!sendAgainOnFreshConnection(reused, stage, ec)) co_return ec;
        std::tie(ec, connection) = co_await connectFresh();
        if (ec) co_return ec;
        reused = false;
    }
}

}  // namespace velmorant
