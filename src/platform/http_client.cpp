#include "platform/http_client.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>

namespace velmorant {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Idle connections kept per port; more than this are closed when handed back.
constexpr std::size_t idleConnectionsPerPort = 8;

class ClientErrors : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "velmorant.http"; }
    std::string message(int) const override { return "port out of range"; }
};

error_code portOutOfRange() {
    static const ClientErrors category;
    return error_code(1, category);
}

bool worthRetrying(const error_code& ec) {
    return ec != asio::error::operation_aborted && ec != beast::error::timeout;
}

}  // namespace

namespace {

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
    // With a known length the body lands in its final place in one copy.
    constexpr std::size_t step = 64 * 1024;
    if (auto length = parser_.content_length()) out.reserve(out.size() + static_cast<std::size_t>(*length));
    while (!bodyDone()) {
        const std::size_t used = out.size();
        const std::size_t room = std::max(step, out.capacity() - used);
        out.resize(used + room);
        std::size_t got = 0;
        auto ec = co_await readSome(out.data() + used, room, got);
        out.resize(used + got);
        if (ec) co_return ec;
    }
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
    if (request.port < 0 || request.port > 65535) co_return Result{portOutOfRange(), nullptr};
    const auto port = static_cast<unsigned short>(request.port);

    http::request<http::span_body<const char>> message{request.method, request.target, 11};
    message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    message.body() = boost::span<const char>(request.body.data(), request.body.size());
    message.prepare_payload();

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
            arm(connection->stream, timeout, deadline);
            auto [ec] = co_await connection->stream.async_connect(
                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return Result{ec, nullptr};
            ++connectionsOpened_;
            auto& socket = connection->stream.socket();
            // A launched app must not inherit our connections.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            socket.set_option(asio::ip::tcp::no_delay(true), ec);
        }

        arm(connection->stream, timeout, deadline);
        auto [writeError, written] =
            co_await http::async_write(connection->stream, message, asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (writeError) {
            if (reused && attempt == 0 && worthRetrying(writeError)) continue;
            co_return Result{writeError, nullptr};
        }

        std::unique_ptr<HttpExchange> exchange(new HttpExchange(*this, request.port, std::move(connection), timeout, deadline));
        auto& stream = exchange->connection_->stream;
        arm(stream, timeout, deadline);
        auto [readError, read] = co_await http::async_read_header(stream, exchange->connection_->buffer,
                                                                  exchange->parser_, asio::as_tuple(asio::use_awaitable));
        (void)read;
        if (readError) {
            const bool nothingCame = !exchange->parser_.got_some();
            exchange->connection_.reset();
            if (reused && attempt == 0 && nothingCame && worthRetrying(readError)) continue;
            co_return Result{readError, nullptr};
        }
        co_return Result{error_code{}, std::move(exchange)};
    }
}

}  // namespace velmorant
