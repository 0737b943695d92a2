// Writing answers: whole ones, chunked event streams, and the raw scripted
// answers tests use to play a misbehaving app.
#include "state.hpp"

#include <iostream>

namespace standin {

namespace {

// Routes a failed operation into `ec` instead of letting it throw out of the coroutine, so each
// caller can turn the error into a false return.
auto capture(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// Prints only for connections accepted while the demo setting was on; the label is the request
// line that serve sets before dispatching.
void logHead(Conn const& conn, unsigned status) {
    if (conn.log)
        std::cerr << "[velmorant-standin] conn " << conn.id << ": " << conn.label << " -> " << status
                  << std::endl;
}

// Writes the head alone through a serializer; the body bytes are written afterwards by the caller,
// chunk by chunk or raw.
template <class Body>
net::awaitable<bool> writeHead(Conn& conn, http::response<Body>& res) {
    logHead(conn, res.result_int());
    http::response_serializer<Body> sr{res};
    beast::error_code ec;
    co_await http::async_write_header(conn.socket, sr, capture(ec));
    co_return !ec;
}

}  // namespace

// Sends a complete answer whose Content-Length is prepared from the body. A successful write still
// returns false when keepAlive is off, so serve closes the connection afterwards.
net::awaitable<bool> writePlain(Conn& conn, Plain answer, bool keepAlive) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(answer.status);
    for (auto const& [name, value] : answer.headers) res.set(name, value);
    // Only a non-empty body without a given Content-Type gets a guessed one, so a caller's header
    // always wins and an empty body is sent without any.
    if (!answer.body.empty() && res.find(http::field::content_type) == res.end())
        res.set(http::field::content_type, contentTypeFor(answer.body));
    res.keep_alive(keepAlive);
    res.body() = std::move(answer.body);
    res.prepare_payload();
    logHead(conn, answer.status);
    beast::error_code ec;
    co_await http::async_write(conn.socket, res, capture(ec));
    co_return !ec && keepAlive;
}

// Opens a chunked event stream; what follows is written with writeChunk and ended with
// writeLastChunk.
net::awaitable<bool> writeStreamHead(Conn& conn, Headers extra, bool keepAlive) {
    http::response<http::empty_body> res;
    res.version(11);
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    // Set after the defaults, so an extra Content-Type or Cache-Control replaces them rather than
    // appearing twice.
    for (auto const& [name, value] : extra) res.set(name, value);
    res.keep_alive(keepAlive);
    res.chunked(true);
    co_return co_await writeHead(conn, res);
}

net::awaitable<bool> writeChunk(Conn& conn, std::string_view data) {
    if (data.empty()) co_return true;  // an empty chunk would end the body
    auto chunk = http::make_chunk(net::buffer(data));
    beast::error_code ec;
    co_await net::async_write(conn.socket, chunk, capture(ec));
    co_return !ec;
}

net::awaitable<bool> writeLastChunk(Conn& conn) {
    auto last = http::make_chunk_last();
    beast::error_code ec;
    co_await net::async_write(conn.socket, last, capture(ec));
    co_return !ec;
}

// Any way out other than a normal end returns false, so serve closes the connection; the raw path
// returns false even after a successful write.
net::awaitable<bool> playScript(App& app, std::shared_ptr<Conn> conn, Script script,
                                bool keepAlive) {
    using Length = Script::Length;
    if (script.raw) {
        beast::error_code ec;
        co_await net::async_write(conn->socket, net::buffer(*script.raw), capture(ec));
        if (!ec && script.end == Script::End::hang) co_await drain(conn);
        co_return false;
    }
    if (script.drop) co_return false;  // the connection closes with nothing said
    http::response<http::empty_body> res;
    res.version(11);
    res.result(script.status);
    // insert rather than set, so a script can repeat a field and have it sent twice.
    for (auto const& [name, value] : script.headers) res.insert(name, value);
    if (script.session) {
        // Replaces any scripted Mcp-Session-Id, and the id joins the app's known sessions.
        res.set("Mcp-Session-Id", *script.session);
        app.sessions.insert(*script.session);
    }
    std::uint64_t total = 0;
    for (auto const& c : script.chunks) total += c.size();
    // With the close framing the body ends only when the connection closes, so keep-alive is
    // forced off.
    if (script.length == Length::close) keepAlive = false;
    res.keep_alive(keepAlive);
    if (script.length == Length::chunked) res.chunked(true);
    // Without a declared length the real one is sent: chunks "ab" and "cde" declare 5. A declared
    // 10 with the same chunks leaves the body five bytes short.
    if (script.length == Length::content_length) res.content_length(script.contentLength.value_or(total));

    // Each interim head is written by hand before the real one and ends in its own empty line.
    for (unsigned code : script.interim) {
        std::string head = "HTTP/1.1 " + std::to_string(code) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(code))) + "\r\n";
        if (code == 103) head += "Link: </style.css>; rel=preload; as=style\r\n";
        head += "\r\n";
        beast::error_code ec;
        co_await net::async_write(conn->socket, net::buffer(head), net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return false;
    }
    if (!co_await writeHead(*conn, res)) co_return false;
    bool first = true;
    for (auto const& chunk : script.chunks) {
        // The delay falls between chunks, never before the first. A kick can end the sleep early,
        // which is why closed is checked next.
        if (!first && script.delay.count() > 0) co_await conn->sleep(script.delay);
        first = false;
        if (conn->closed) co_return false;
        bool ok;
        if (script.length == Length::chunked) {
            ok = co_await writeChunk(*conn, chunk);
        } else {
            beast::error_code ec;
            co_await net::async_write(conn->socket, net::buffer(chunk), capture(ec));
            ok = !ec;
        }
        if (!ok) co_return false;
    }
    // abort leaves a chunked body without its last chunk; hang reads until the client hangs up.
    switch (script.end) {
    case Script::End::abort: co_return false;
    case Script::End::hang: co_await drain(conn); co_return false;
    case Script::End::normal: break;
    }
    if (script.length == Length::chunked && !co_await writeLastChunk(*conn)) co_return false;
    co_return keepAlive;
}

}  // namespace standin
