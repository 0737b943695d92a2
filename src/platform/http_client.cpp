#include "platform/http_client.hpp"

#include <fcntl.h>

#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/core/string.hpp>

namespace velmorant {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Idle connections kept per port; more than this are closed when handed back.
constexpr std::size_t idleConnectionsPerPort = 8;

enum class ClientError { portOutOfRange = 1, lineBreakInHeader };

class ClientErrors : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "velmorant.http"; }
    std::string message(int code) const override {
        return code == static_cast<int>(ClientError::portOutOfRange) ? "port out of range"
                                                                      : "a header value holds a line break";
    }
};

error_code clientError(ClientError code) {
    static const ClientErrors category;
    return error_code(static_cast<int>(code), category);
}

// A line break in a value (a pairing token pasted with its newline) would end
// the header early and let the rest read as headers of its own.
bool headersAreSafe(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return false;
    }
    return true;
}

bool worthRetrying(const error_code& ec) {
    return ec != asio::error::operation_aborted && ec != beast::error::timeout;
}

// A field value without the blanks around it.
std::string_view trimBlanks(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// The request line and the fields as one text, the bytes Beast's serializer
// writes for the same message: Host first, the caller's fields in their
// order, then Content-Length when there is a body or the method takes one.
// Built here because Beast's serializer walks a deep buffer sequence on every
// write, which cost more than the rest of a small message's relay.
std::string requestHead(const HttpRequest& request, unsigned short port) {
    const auto method = http::to_string(request.method);
    std::size_t size = 64 + request.target.size();
    for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
    std::string head;
    head.reserve(size);
    head.append(method.data(), method.size()).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    head.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    for (const auto& [name, value] : request.headers) head.append(name).append(": ").append(trimBlanks(value)).append("\r\n");
    const bool takesBody = request.method == http::verb::post || request.method == http::verb::put ||
                           request.method == http::verb::options;
    if (!request.body.empty() || takesBody)
        head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    head.append("\r\n");
    return head;
}

}  // namespace

namespace {

// Sends the whole request. Most requests fit the socket's send buffer:
// written here and now they cost no trip through the event loop, and only
// what does not fit is left to an asynchronous write.
asio::awaitable<error_code> sendAll(beast::tcp_stream& stream, const std::array<asio::const_buffer, 2>& message) {
    auto& socket = stream.socket();
    error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    const std::size_t sent = ec ? 0 : socket.send(message, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) co_return ec;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(message);
    rest.consume(sent);
    if (beast::buffer_bytes(rest) == 0) co_return ec;
    auto [writeError, written] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return writeError;
}

// Called before every wait on the stream.
void arm(beast::tcp_stream& stream, const HttpTimeout& timeout, std::chrono::steady_clock::time_point deadline) {
    if (timeout.kind == HttpTimeout::Kind::whole) {
        stream.expires_at(deadline);
    } else {
        stream.expires_after(timeout.limit);
    }
}

}  // namespace

HttpExchange::HttpExchange(HttpClient& client, std::int64_t port, std::unique_ptr<Connection> connection,
                           HttpTimeout timeout, std::chrono::steady_clock::time_point deadline)
    : client_(client), port_(port), connection_(std::move(connection)), timeout_(timeout), deadline_(deadline) {
    parser_.body_limit(boost::none);
    parser_.header_limit(1024 * 1024);
}

HttpExchange::~HttpExchange() {
    if (connection_ && parser_.is_done() && parser_.keep_alive()) {
        client_.giveBack(port_, std::move(connection_));
    }
}

std::optional<std::string_view> HttpExchange::header(std::string_view name) const {
    const auto& fields = parser_.get();
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return std::nullopt;
    const auto value = it->value();
    return std::string_view(value.data(), value.size());
}

asio::awaitable<error_code> HttpExchange::readSome(char* data, std::size_t capacity, std::size_t& got) {
    auto& body = parser_.get().body();
    body.data = data;
    body.size = capacity;
    body.more = true;
    auto& buffer = connection_->buffer;
    if (buffer.size() > 0) {
        // Bytes already read (a small answer comes whole with its head) are
        // parsed here and now: Beast's read would only post itself to finish.
        error_code ec;
        buffer.consume(parser_.put(buffer.data(), ec));
        got = capacity - body.size;
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) {
            connection_.reset();
            co_return ec;
        }
        if (got > 0 || parser_.is_done()) co_return ec;
    }
    arm(connection_->stream, timeout_, deadline_);
    auto [ec, n] = co_await http::async_read_some(connection_->stream, connection_->buffer, parser_,
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    got = capacity - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) connection_.reset();  // a broken connection is never reused
    co_return ec;
}

asio::awaitable<error_code> HttpExchange::readAll(std::string& out) {
    // The body lands in its final place in one copy. A stated length sizes
    // `out` once (a false one at most up to a bound before the bytes come);
    // otherwise it doubles as the body comes. Either way each byte of it is
    // cleared once at most, never on every read.
    constexpr std::size_t step = Connection::readSize;
    constexpr std::uint64_t sizedAtOnce = 64 * 1024 * 1024;
    std::size_t filled = out.size();
    if (auto length = parser_.content_length_remaining()) {
        out.resize(filled + static_cast<std::size_t>(std::min(*length, sizedAtOnce)));
    }
    while (!bodyDone()) {
        const std::size_t room = out.size() - filled;
        const auto left = parser_.content_length_remaining();
        if (room == 0 || (room < step && !left)) {
            std::uint64_t more = std::max(out.size(), step);
            if (left) more = std::min(more, *left);
            out.resize(out.size() + static_cast<std::size_t>(more));
        }
        std::size_t got = 0;
        auto ec = co_await readSome(out.data() + filled, out.size() - filled, got);
        filled += got;
        if (ec) {
            out.resize(filled);
            co_return ec;
        }
    }
    out.resize(filled);
    co_return error_code{};
}

asio::awaitable<error_code> HttpExchange::drain() {
    std::unique_ptr<char[]> chunk(new char[64 * 1024]);
    while (!bodyDone()) {
        std::size_t got = 0;
        auto ec = co_await readSome(chunk.get(), 64 * 1024, got);
        if (ec) co_return ec;
    }
    co_return error_code{};
}

HttpClient::~HttpClient() = default;

void HttpClient::giveBack(std::int64_t port, std::unique_ptr<HttpExchange::Connection> connection) {
    auto& idle = idle_[port];
    if (idle.size() < idleConnectionsPerPort) idle.push_back(std::move(connection));
}

asio::awaitable<std::pair<error_code, std::unique_ptr<HttpExchange>>> HttpClient::open(HttpRequest request,
                                                                                      HttpTimeout timeout) {
    using Result = std::pair<error_code, std::unique_ptr<HttpExchange>>;
    if (request.port < 0 || request.port > 65535) co_return Result{clientError(ClientError::portOutOfRange), nullptr};
    if (!headersAreSafe(request)) co_return Result{clientError(ClientError::lineBreakInHeader), nullptr};
    const auto port = static_cast<unsigned short>(request.port);

    const std::string head = requestHead(request, port);
    const std::array<asio::const_buffer, 2> message{asio::buffer(head),
                                                    asio::buffer(request.body.data(), request.body.size())};

    const auto deadline = std::chrono::steady_clock::now() + timeout.limit;
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<HttpExchange::Connection> connection;
        auto& idle = idle_[request.port];
        if (!idle.empty()) {
            connection = std::move(idle.back());
            idle.pop_back();
        }
        const bool reused = connection != nullptr;
        if (!reused) {
            connection = std::make_unique<HttpExchange::Connection>(executor_);
            auto& socket = connection->stream.socket();
            error_code ec;
            socket.open(asio::ip::tcp::v4(), ec);
            if (ec) co_return Result{ec, nullptr};
            // A launched app must not inherit our connections, not even one
            // still connecting while the launch command starts.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            // The kernel may pick a candidate port as this connection's own
            // (Linux hands out ports 32768-60999). With the address marked
            // reusable, neither the open connection nor its TIME_WAIT after
            // we close it keeps a restarting app from listening on that port.
            socket.set_option(asio::socket_base::reuse_address(true), ec);
            arm(connection->stream, timeout, deadline);
            std::tie(ec) = co_await connection->stream.async_connect(
                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return Result{ec, nullptr};
            ++connectionsOpened_;
            socket.set_option(asio::ip::tcp::no_delay(true), ec);
        }

        arm(connection->stream, timeout, deadline);
        const auto writeError = co_await sendAll(connection->stream, message);
        if (writeError) {
            if (reused && attempt == 0 && worthRetrying(writeError)) continue;
            co_return Result{writeError, nullptr};
        }

        std::unique_ptr<HttpExchange> exchange;
        bool interim = false;
        bool retry = false;
        for (;;) {
            exchange.reset(new HttpExchange(*this, request.port, std::move(connection), timeout, deadline));
            auto& stream = exchange->connection_->stream;
            arm(stream, timeout, deadline);
            auto [readError, read] = co_await http::async_read_header(
                stream, exchange->connection_->buffer, exchange->parser_, asio::as_tuple(asio::use_awaitable));
            (void)read;
            if (readError) {
                const bool nothingCame = !interim && !exchange->parser_.got_some();
                exchange->connection_.reset();
                if (reused && attempt == 0 && nothingCame && worthRetrying(readError)) {
                    retry = true;
                    break;
                }
                co_return Result{readError, nullptr};
            }
            // An interim answer (100 Continue, 102 Processing, 103 Early
            // Hints) has no body; the final answer follows on the connection.
            const int status = exchange->status();
            if (status < 100 || status >= 200 || status == 101) break;
            interim = true;
            connection = std::move(exchange->connection_);
        }
        if (retry) continue;
        co_return Result{error_code{}, std::move(exchange)};
    }
}

}  // namespace velmorant
