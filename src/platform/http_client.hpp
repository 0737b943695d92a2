#pragma once
// The process's one HTTP client, for plain HTTP/1.1 to 127.0.0.1.
//
// Idle connections are kept per port and reused, so a run of messages costs
// one TCP connection. A reused connection that fails before any byte of the
// answer has come is retried once on a fresh one: the app may have closed it
// while it sat idle, or restarted on the same port.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include "platform/line_buffer.hpp"

namespace velmorant {

struct HttpRequest {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::int64_t port = 0;  // on 127.0.0.1; outside 0..65535 it is refused, never wrapped
    std::string target = "/";
    // Sent in this order, after the Host header; the client adds Host and
    // Content-Length itself.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;  // must stay valid until open() has completed
};

// How the transfer is timed.
struct HttpTimeout {
    enum class Kind { whole, inactivity };
    Kind kind;
    std::chrono::milliseconds limit;
    // The whole exchange, connection included, within `limit`.
    static HttpTimeout whole(std::chrono::milliseconds limit) { return {Kind::whole, limit}; }
    // Each wait (connect, send, every read) within `limit`; no overall limit.
    static HttpTimeout inactivity(std::chrono::milliseconds limit) { return {Kind::inactivity, limit}; }
};

class HttpClient;

// One answer whose head has arrived; its body is read through it. When the
// body was read to its end the connection goes back to the pool, otherwise it
// is closed.
class HttpExchange {
public:
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    int status() const { return static_cast<int>(parser_.get().result_int()); }
    // Case-insensitive header lookup (the first one of that name).
    std::optional<std::string_view> header(std::string_view name) const;

    // The whole body, appended to `out`.
    boost::asio::awaitable<boost::system::error_code> readAll(std::string& out);
    // The body line by line as each line arrives: onLine(std::string_view).
    template <class OnLine>
    boost::asio::awaitable<boost::system::error_code> readLines(OnLine onLine);
    // The body read to its end and dropped as it arrives.
    boost::asio::awaitable<boost::system::error_code> drain();

private:
    friend class HttpClient;
    struct Connection;
    HttpExchange(HttpClient& client, std::int64_t port, std::unique_ptr<Connection> connection, HttpTimeout timeout,
                 std::chrono::steady_clock::time_point deadline);

    // Reads the next part of the body into [data, data + capacity); sets `got`.
    boost::asio::awaitable<boost::system::error_code> readSome(char* data, std::size_t capacity, std::size_t& got);
    bool bodyDone() const { return parser_.is_done(); }

    HttpClient& client_;
    std::int64_t port_;
    std::unique_ptr<Connection> connection_;
    HttpTimeout timeout_;
    std::chrono::steady_clock::time_point deadline_;  // for a whole-exchange timeout
    boost::beast::http::response_parser<boost::beast::http::buffer_body> parser_;
};

class HttpClient {
public:
    explicit HttpClient(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    ~HttpClient();

    // Sends the request and waits for the answer's head. Errors are returned,
    // never thrown; the exchange is set only when there is no error.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::unique_ptr<HttpExchange>>> open(
        HttpRequest request, HttpTimeout timeout);

    // Connections opened so far (for tests and benchmarks).
    std::uint64_t connectionsOpened() const { return connectionsOpened_; }

private:
    friend class HttpExchange;
    void giveBack(std::int64_t port, std::unique_ptr<HttpExchange::Connection> connection);

    boost::asio::any_io_executor executor_;
    std::map<std::int64_t, std::vector<std::unique_ptr<HttpExchange::Connection>>> idle_;
    std::uint64_t connectionsOpened_ = 0;
};

struct HttpExchange::Connection {
    // Beast reads as much as the buffer has room for, and the parser hands
    // the body out at once and leaves the buffer empty: without room made
    // here it would read 512 bytes at a time.
    static constexpr std::size_t readSize = 64 * 1024;
    explicit Connection(const boost::asio::any_io_executor& executor) : stream(executor) { buffer.reserve(readSize); }
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
};

template <class OnLine>
boost::asio::awaitable<boost::system::error_code> HttpExchange::readLines(OnLine onLine) {
    // The body goes straight into the line buffer and each line is handed
    // out from there: one copy from the parser, however long the line.
    LineBuffer lines;
    while (!bodyDone()) {
        auto [data, room] = lines.space(Connection::readSize);
        std::size_t got = 0;
        auto ec = co_await readSome(data, room, got);
        if (ec) co_return ec;
        lines.commit(got, onLine);
    }
    lines.finish(onLine);
    co_return boost::system::error_code{};
}

}  // namespace velmorant
