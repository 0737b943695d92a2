#pragma once
// The process's one HTTP client, for plain HTTP/1.1 to 127.0.0.1.
//
// Idle connections are kept per port and reused, so a run of messages costs
// one TCP connection. Before an idle connection carries a request it is
// checked, without a wait, for an app that closed it or bytes that belong to
// no request; such a connection is closed and another one taken. A request is
// sent a second time only when sending it on a reused connection failed, so
// the app never acts on one request twice.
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
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http_failure.hpp"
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
struct HttpConnection;

// One answer whose head has arrived; its body is read through it. When the
// answer ended cleanly (its body read to the end, no byte after it, and the
// app willing to keep the connection) the connection goes back to the pool,
// otherwise it is closed.
class HttpExchange {
public:
    // The most one read of the answer takes.
    static constexpr std::size_t readSize = 64 * 1024;
    // The most one read takes of a body of stated length, read straight into
    // its place: a large answer then takes a few dozen reads, not thousands.
    static constexpr std::size_t largeReadSize = 1024 * 1024;

    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    int status() const { return static_cast<int>(parser_->get().result_int()); }
    // Case-insensitive header lookup (the first one of that name).
    std::optional<std::string_view> header(std::string_view name) const;

    // The whole body, appended to `out`.
    boost::asio::awaitable<boost::system::error_code> readAll(std::string& out);
    // The body line by line as each line arrives: onLine(std::string_view)
    // for every line a read completes, then afterRead() before the next wait
    // (the lines' views stay valid until then).
    template <class OnLine, class AfterRead>
    boost::asio::awaitable<boost::system::error_code> readLines(OnLine onLine, AfterRead afterRead);
    // The body read to its end and dropped as it arrives.
    boost::asio::awaitable<boost::system::error_code> drain();

private:
    friend class HttpClient;
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
    HttpExchange(HttpClient& client, std::int64_t port, std::unique_ptr<HttpConnection> connection,
                 HttpTimeout timeout, std::chrono::steady_clock::time_point deadline);

    // Reads the next part of the body into [data, data + capacity); sets `got`.
    boost::asio::awaitable<boost::system::error_code> readSome(char* data, std::size_t capacity, std::size_t& got);
    // What is left of a body of stated length; nothing for one without.
    boost::optional<std::uint64_t> bodyLeft() const {
        return rawLeft_ ? boost::optional<std::uint64_t>(*rawLeft_) : parser_->content_length_remaining();
    }
    bool bodyDone() const { return parser_->is_done() || (rawLeft_ && *rawLeft_ == 0); }
    bool endedCleanly() const;

    HttpClient& client_;
    std::int64_t port_;
    std::unique_ptr<HttpConnection> connection_;
    HttpTimeout timeout_;
    std::chrono::steady_clock::time_point deadline_;  // for a whole-exchange timeout
    std::optional<Parser> parser_;  // a fresh one for each answer on the connection
    // A body of stated length is read past the parser, straight from the
    // socket into its place, once the parser has had the bytes that came
    // with the head (it has nothing to do with them but count). What is left
    // of it then; nothing while the parser reads.
    std::optional<std::uint64_t> rawLeft_;
};

class HttpClient {
public:
    explicit HttpClient(boost::asio::any_io_executor executor);
    ~HttpClient();

    // Sends the request and waits for the final answer's head. Errors are
    // returned, never thrown; the exchange is set only when there is no
    // error. describeFailure() words an error for the user. After an error,
    // `*answerBegan` tells whether a status line below 400 had arrived: the
    // app then has the request and may have acted on it.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::unique_ptr<HttpExchange>>> open(
        HttpRequest request, HttpTimeout timeout, bool* answerBegan = nullptr);

private:
    friend class HttpExchange;
    using Connected = std::pair<boost::system::error_code, std::unique_ptr<HttpConnection>>;

    // An idle connection to `port` that may carry a request now, or none.
    std::unique_ptr<HttpConnection> takeIdle(std::int64_t port);
    // A new connection to 127.0.0.1:port.
    boost::asio::awaitable<Connected> connect(unsigned short port, HttpTimeout timeout,
                                              std::chrono::steady_clock::time_point deadline);
    // Sets aside the pool's room for the port's idle connections, so that
    // giving one back never allocates (it happens in a destructor).
    void keepRoomFor(std::int64_t port);
    void giveBack(std::int64_t port, std::unique_ptr<HttpConnection> connection) noexcept;
    // Memory was taken for a request or for a large answer: what is free goes
    // back to the system once none has been taken for a moment.
    void memoryUsed();
    void awaitQuietMemory();

    boost::asio::any_io_executor executor_;
    std::map<std::int64_t, std::vector<std::unique_ptr<HttpConnection>>> idle_;
    boost::asio::steady_timer memoryTimer_;
    std::chrono::steady_clock::time_point giveMemoryBackAt_;
    bool memoryTimerWaiting_ = false;
};

template <class OnLine, class AfterRead>
boost::asio::awaitable<boost::system::error_code> HttpExchange::readLines(OnLine onLine, AfterRead afterRead) {
    // The body goes straight into the line buffer and each line is handed
    // out from there: one copy from the parser, however long the line. A
    // stream that lasts does not keep the room of its longest line.
    LineBuffer lines;
    const auto ended = [&](boost::system::error_code ec) {
        if (lines.capacity() >= bufferMemory::largeBuffer) client_.memoryUsed();
        return ec;
    };
    while (!bodyDone()) {
        auto [data, room] = lines.space(readSize);
        std::size_t got = 0;
        auto ec = co_await readSome(data, room, got);
        if (ec) co_return ended(ec);
        lines.commit(got, onLine);
        afterRead();
        if (lines.shrink()) client_.memoryUsed();
    }
    lines.finish(onLine);
    afterRead();
    co_return ended(boost::system::error_code{});
}

}  // namespace velmorant
