#include "platform/http_client.hpp"

#include <fcntl.h>

#include <algorithm>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional/optional.hpp>

#include "platform/buffer_memory.hpp"
#include "platform/completion.hpp"
#include "platform/http_connection.hpp"
#include "platform/http_request_head.hpp"
#include "platform/large_pages.hpp"
#include "platform/timings.hpp"

namespace velmorant {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Idle connections kept per port; more than this are closed when handed back.
// Requests go out side by side, each on a connection of its own, so a burst
// of them leaves this many behind for the next one.
constexpr std::size_t idleConnectionsPerPort = 64;
// Idle connections per port that keep their read buffer.
constexpr std::size_t warmIdleConnections = 4;

// Called before every wait on the stream.
void arm(beast::tcp_stream& stream, const HttpTimeout& timeout, std::chrono::steady_clock::time_point deadline) {
    if (timeout.kind == HttpTimeout::Kind::whole) {
        stream.expires_at(deadline);
    } else {
        stream.expires_after(timeout.limit);
    }
}

// How much more room readAll sets aside in `out` once it is full. The room is
// capacity, address space that takes memory only where bytes land, and the
// size is raised read by read; so a stated length sets it once, and a false
// one claims no more than a bound before the bytes come. Without a length the
// first read gets a read's room, and a body that outgrows it a large room at
// once, so that an answer of up to that size is never moved as it grows.
std::size_t roomToAdd(std::size_t filled, boost::optional<std::uint64_t> left) {
    constexpr std::uint64_t claimedAtOnce = 256 * 1024 * 1024;
    constexpr std::size_t roomWithoutLength = 64 * 1024 * 1024;
    if (left) return static_cast<std::size_t>(std::min(*left, claimedAtOnce));
    if (filled < HttpExchange::readSize) return HttpExchange::readSize;
    return std::max(filled, roomWithoutLength);
}

}  // namespace

HttpExchange::HttpExchange(HttpClient& client, std::int64_t port, std::unique_ptr<HttpConnection> connection,
                           HttpTimeout timeout, std::chrono::steady_clock::time_point deadline)
    : client_(client), port_(port), connection_(std::move(connection)), timeout_(timeout), deadline_(deadline) {}

HttpExchange::~HttpExchange() {
    if (connection_ && endedCleanly()) client_.giveBack(port_, std::move(connection_));
}

// Bytes left behind the answer (past its length, a body on a 204) belong to
// no request, and a 101 hands the connection to another protocol.
bool HttpExchange::endedCleanly() const {
    return parser_ && bodyDone() && parser_->keep_alive() && status() != 101 && connection_->buffer.size() == 0;
}

std::optional<std::string_view> HttpExchange::header(std::string_view name) const {
    const auto& fields = parser_->get();
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return std::nullopt;
    const auto value = it->value();
    return std::string_view(value.data(), value.size());
}

asio::awaitable<error_code> HttpExchange::readSome(char* data, std::size_t capacity, std::size_t& got) {
    got = 0;
    if (!rawLeft_ && connection_->buffer.size() == 0 && !parser_->chunked()) {
        if (const auto left = parser_->content_length_remaining(); left && *left > 0) rawLeft_ = *left;
    }
    if (rawLeft_) {
        arm(connection_->stream, timeout_, deadline_);
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, *rawLeft_));
        auto [ec, n] = co_await connection_->stream.async_read_some(asio::buffer(data, wanted), errorAsValue);
        got = n;
        *rawLeft_ -= n;
        if (ec == asio::error::eof) ec = http::error::partial_message;
        if (ec) connection_.reset();
        co_return ec;
    }
    auto& body = parser_->get().body();
    body.data = data;
    body.size = capacity;
    body.more = true;
    auto& buffer = connection_->buffer;
    if (buffer.size() > 0) {
        // Bytes already read (a small answer comes whole with its head) are
        // parsed here and now: Beast's read would only post itself to finish.
        // One put() takes one step (a chunk's size line, or one chunk's
        // data), so it is repeated while it makes progress: every event-stream
        // line already read is handed out at once, and written out together
        // with the others, instead of one wait and one write each.
        error_code ec;
        while (buffer.size() > 0 && body.size > 0 && !parser_->is_done()) {
            const std::size_t used = parser_->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec || used == 0) break;
        }
        got = capacity - body.size;
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) {
            connection_.reset();
            co_return ec;
        }
        if (got > 0 || parser_->is_done()) co_return ec;
    }
    arm(connection_->stream, timeout_, deadline_);
    auto [ec, n] = co_await http::async_read_some(connection_->stream, connection_->buffer, *parser_,
                                                  errorAsValue);
    (void)n;
    got = capacity - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) connection_.reset();  // a broken connection is never reused
    co_return ec;
}

asio::awaitable<error_code> HttpExchange::readAll(std::string& out) {
    // The body lands in its final place in one copy, and the size of `out`
    // is raised one read at a time, so each byte of it is cleared once at
    // most, never on every read.
    std::size_t filled = out.size();
    while (!bodyDone()) {
        if (out.size() == filled) {
            const auto left = bodyLeft();
            const std::size_t wanted = left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, readSize)) : readSize;
            if (out.capacity() - filled < std::max<std::size_t>(wanted, 1)) {
                const std::size_t before = out.capacity();
                out.reserve(filled + roomToAdd(filled, left));
                bufferMemory::grew(before, out.capacity());
                preferLargePages(out.data(), out.capacity());
            }
            out.resize(std::min(out.capacity(), filled + (rawLeft_ ? largeReadSize : readSize)));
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
    // The caller frees it soon after.
    if (out.capacity() >= bufferMemory::largeBuffer) client_.memoryUsed();
    co_return error_code{};
}

asio::awaitable<error_code> HttpExchange::drain() {
    std::unique_ptr<char[]> chunk(new char[readSize]);
    while (!bodyDone()) {
        std::size_t got = 0;
        auto ec = co_await readSome(chunk.get(), readSize, got);
        if (ec) co_return ec;
    }
    co_return error_code{};
}

HttpClient::HttpClient(asio::any_io_executor executor) : executor_(std::move(executor)), memoryTimer_(executor_) {}

HttpClient::~HttpClient() = default;

void HttpClient::memoryUsed() {
    if constexpr (bufferMemory::returnsFreeMemory) {
        giveMemoryBackAt_ = std::chrono::steady_clock::now() + freeMemoryReturnDelay;
        if (!memoryTimerWaiting_) awaitQuietMemory();
    }
}

// One wait at a time, moved on while requests and large buffers keep coming.
void HttpClient::awaitQuietMemory() {
    memoryTimerWaiting_ = true;
    memoryTimer_.expires_at(giveMemoryBackAt_);
    memoryTimer_.async_wait([this](error_code ec) {
        if (ec) return;  // the client is gone
        if (std::chrono::steady_clock::now() < giveMemoryBackAt_) return awaitQuietMemory();
        memoryTimerWaiting_ = false;
        bufferMemory::giveBackFree();
    });
}

void HttpClient::keepRoomFor(std::int64_t port) {
    auto& idle = idle_[port];
    idle.reserve(idleConnectionsPerPort);
}

// Called from a destructor, so it must not allocate: open() has set the room
// aside. A connection that finds no room is closed.
void HttpClient::giveBack(std::int64_t port, std::unique_ptr<HttpConnection> connection) noexcept {
    const auto found = idle_.find(port);
    if (found == idle_.end()) return;
    auto& idle = found->second;
    if (idle.size() >= std::min(idle.capacity(), idleConnectionsPerPort)) return;
    // The last few keep their read buffer for the next request; those a burst
    // leaves behind give it back (it is empty, so this frees and never
    // allocates) and set it aside again when they are taken.
    if (idle.size() >= warmIdleConnections) connection->buffer.shrink_to_fit();
    idle.push_back(std::move(connection));
}

std::unique_ptr<HttpConnection> HttpClient::takeIdle(std::int64_t port) {
    const auto found = idle_.find(port);
    if (found == idle_.end()) return nullptr;
    auto& idle = found->second;
    while (!idle.empty()) {
        auto connection = std::move(idle.back());
        idle.pop_back();
        if (!readyForReuse(connection->stream.socket())) continue;
        if (connection->buffer.capacity() < HttpExchange::readSize) connection->buffer.reserve(HttpExchange::readSize);
        return connection;
    }
    return nullptr;
}

asio::awaitable<HttpClient::Connected> HttpClient::connect(unsigned short port, HttpTimeout timeout,
                                                           std::chrono::steady_clock::time_point deadline) {
    auto connection = std::make_unique<HttpConnection>(executor_);
    auto& socket = connection->stream.socket();
    error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) co_return Connected{ec, nullptr};
    // A launched app must not inherit our connections, not even one still
    // connecting while the launch command starts.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // The kernel may pick a candidate port as this connection's own (Linux
    // hands out ports 32768-60999). With the address marked reusable, neither
    // the open connection nor its TIME_WAIT after we close it keeps a
    // restarting app from listening on that port.
    error_code ignored;
    socket.set_option(asio::socket_base::reuse_address(true), ignored);
    arm(connection->stream, timeout, deadline);
    std::tie(ec) = co_await connection->stream.async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), errorAsValue);
    if (ec) co_return Connected{ec, nullptr};
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return Connected{error_code{}, std::move(connection)};
}

asio::awaitable<std::pair<error_code, std::unique_ptr<HttpExchange>>> HttpClient::open(HttpRequest request,
                                                                                      HttpTimeout timeout,
                                                                                      bool* answerBegan) {
    if (answerBegan) *answerBegan = false;
    using Result = std::pair<error_code, std::unique_ptr<HttpExchange>>;
    if (request.port < 0 || request.port > 65535) co_return Result{makeError(HttpClientError::portOutOfRange), nullptr};
    if (!headersAreSafe(request)) co_return Result{makeError(HttpClientError::lineBreakInHeader), nullptr};
    const auto port = static_cast<unsigned short>(request.port);
    memoryUsed();
    keepRoomFor(request.port);

    const std::string head = requestHead(request, port);
    const RequestBuffers message{asio::buffer(head), asio::buffer(request.body.data(), request.body.size())};
    const auto deadline = std::chrono::steady_clock::now() + timeout.limit;
    auto beforeWait = [&](beast::tcp_stream& stream) { arm(stream, timeout, deadline); };
    auto connectFresh = [&] { return connect(port, timeout, deadline); };

    auto connection = takeIdle(request.port);
    const bool reused = connection != nullptr;
    if (!reused) {
        error_code ec;
        std::tie(ec, connection) = co_await connectFresh();
        if (ec) co_return Result{ec, nullptr};
    }
    std::unique_ptr<HttpExchange> exchange(
        new HttpExchange(*this, request.port, std::move(connection), timeout, deadline));
    if (auto ec = co_await sendAndReadHead(exchange->connection_, reused, message, exchange->parser_, connectFresh,
                                           beforeWait, answerBegan))
        co_return Result{ec, nullptr};
    co_return Result{error_code{}, std::move(exchange)};
}

}  // namespace velmorant
