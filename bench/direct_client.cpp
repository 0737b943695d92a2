/*
 * Speaks HTTP/1.1 to a port on loopback over one blocking TCP connection, using Beast. Requests
 * are POSTs to /mcp carrying the session id once one is known; that id is taken from the first
 * answer header that carries it. readAnswer parses each answer with a buffer_body parser straight
 * into a store owned by the client. It hands out either the whole JSON body or each "data:" line
 * of an event stream. pipeline() sends pre-serialized requests from a second thread while the
 * calling thread reads the answers in order.
 */
#include "direct_client.hpp"

#include <sys/socket.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "child.hpp"
#include "messages.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The body is referenced through a span, not copied, so it must outlive the request.
http::request<http::span_body<const char>> postOf(unsigned short port, const std::optional<std::string>& session,
                                                  std::string_view body) {
    http::request<http::span_body<const char>> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    if (session) req.set("Mcp-Session-Id", *session);
    req.body() = boost::span<const char>(body.data(), body.size());
    // Sets Content-Length from the span's size.
    req.prepare_payload();
    return req;
}

}  // namespace

DirectClient::DirectClient(unsigned short port) : socket_(io_), port_(port) {
    // Reusable, as the connector's are, so that its TIME_WAIT never keeps
    // the app off a candidate port.
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // Beast reads as much as the buffer has room for, and a parser that hands
    // the body out keeps it empty: without room it would read 512 bytes at a
    // time.
    buffer_.reserve(64 * 1024);
}

// Serializes without a socket, so pipelined bytes match what post() writes. The error code is not
// checked.
std::string DirectClient::request(std::string_view body) const {
    auto req = postOf(port_, session_, body);
    std::string wire;
    wire.reserve(512 + body.size());
    http::request_serializer<http::span_body<const char>> sr{req};
    beast::error_code ec;
    while (!sr.is_done()) {
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                wire.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            sr.consume(n);
        });
    }
    return wire;
}

// Reads one answer; returns its status.
static int readAnswer(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, std::unique_ptr<char[]>& store,
                      std::size_t& capacity, std::optional<std::string>* session,
                      const DirectClient::OnMessage& onMessage, std::int64_t* firstBody = nullptr) {
    // The parser is fresh for each answer, so a pipelined answer never inherits the previous one's
    // state.
    http::response_parser<http::buffer_body> parser;
    // Lifts Beast's default body limit so answers of many MiB are accepted.
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser);
    const auto& head = parser.get();
    // Only the first session id is kept; pipeline passes no session, so it never changes it.
    if (session && !*session) {
        if (auto it = head.find("Mcp-Session-Id"); it != head.end()) *session = std::string(it->value());
    }
    const auto type = head[http::field::content_type];
    const bool stream = type.find("text/event-stream") != beast::string_view::npos;

    // Growth copies all old bytes, keeping the body read so far.
    auto grow = [&](std::size_t want) {
        if (want <= capacity) return;
        std::unique_ptr<char[]> bigger(new char[want]);
        if (store) std::memcpy(bigger.get(), store.get(), capacity);
        store = std::move(bigger);
        capacity = want;
    };
    // At least the announced length plus one byte, and never under 256 KiB.
    if (auto length = parser.content_length()) grow(static_cast<std::size_t>(*length) + 1);
    grow(256 * 1024);

    std::size_t used = 0;       // bytes of the body in store
    std::size_t lineStart = 0;  // start of the line being read (event stream)
    std::size_t scanned = 0;    // bytes from lineStart on known to hold no LF
    std::int64_t readNs = monotonicNs();
    while (!parser.is_done()) {
        if (capacity - used < 64 * 1024) grow(2 * capacity);
        auto& body = parser.get().body();
        // The parser writes body bytes straight into store at `used`; the room it leaves in
        // body.size gives the new `used`.
        body.data = store.get() + used;
        body.size = capacity - used;
        body.more = true;
        beast::error_code ec;
        http::read_some(socket, buffer, parser, ec);
        readNs = monotonicNs();
        // need_buffer only means the room given is full; the next pass supplies more.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) throw beast::system_error(ec);
        used = capacity - body.size;
        // The caller zeroes *firstBody before each answer, so this records the first read that
        // brought body bytes.
        if (firstBody && *firstBody == 0 && used > 0) *firstBody = readNs;
        if (!stream) continue;
        for (;;) {
            const char* from = store.get() + lineStart + scanned;
            const void* lf = std::memchr(from, '\n', used - lineStart - scanned);
            if (!lf) {
                scanned = used - lineStart;
                break;
            }
            const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - store.get());
            std::string_view line(store.get() + lineStart, end - lineStart);
            // Only "data:" lines are passed on, with any space after the colon kept; the view
            // points into store and is only valid during the callback.
            if (line.starts_with("data:")) onMessage(line.substr(5), readNs);
            lineStart = end + 1;
            scanned = 0;
        }
        // Moves an unfinished line to the front so a long stream doesn't keep growing the store.
        if (lineStart > 0) {
            std::memmove(store.get(), store.get() + lineStart, used - lineStart);
            used -= lineStart;
            lineStart = 0;
        }
    }
    // A JSON answer is passed once, whole; an empty body calls nothing.
    if (!stream && used > 0) onMessage(std::string_view(store.get(), used), readNs);
    return static_cast<int>(head.result_int());
}

int DirectClient::post(std::string_view body, const OnMessage& onMessage) {
    auto req = postOf(port_, session_, body);
    http::write(socket_, req);
    firstBody_ = 0;
    return readAnswer(socket_, buffer_, body_, bodyCapacity_, &session_, onMessage, &firstBody_);
}

std::string DirectClient::postText(std::string_view body) {
    std::string text;
    const int status = post(body, [&](std::string_view message, std::int64_t) { text.append(message); });
    if (status >= 400) throw std::runtime_error("the app answered " + std::to_string(status) + ": " + text);
    return text;
}

// Reading while the writer sends keeps both sides moving: unread answers could otherwise stall the
// app and then the send. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and on
// a send error the writer just stops.
void DirectClient::pipeline(const std::string& requests, std::size_t count) {
    const int fd = socket_.native_handle();
    std::thread writer([&] {
        std::string_view left(requests);
        while (!left.empty()) {
            const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
    });
    const OnMessage ignore = [](std::string_view, std::int64_t) {};
    for (std::size_t i = 0; i < count; ++i) readAnswer(socket_, buffer_, body_, bodyCapacity_, nullptr, ignore);
    writer.join();
}

void DirectClient::openSession() {
    postText(msg::initialize);
    // An initialize answer without Mcp-Session-Id leaves session_ empty, and that counts as
    // failure.
    if (!session_) throw std::runtime_error("the app opened no session");
    post(msg::initialized, [](std::string_view, std::int64_t) {});
}

}  // namespace bench
