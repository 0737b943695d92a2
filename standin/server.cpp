// The listener, one coroutine per connection, and the routes that are not
// MCP: GET /status and everything unknown.
#include "state.hpp"

#include <boost/beast/version.hpp>

#include <csignal>
#include <ctime>
#include <iostream>

namespace standin {

namespace {

// Routes the error into `ec` so a failed read, accept or wait ends the loop or coroutine instead
// of throwing.
auto capture(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// Drops the query, so "/mcp?x=1" routes as "/mcp".
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// all hangs every path, including unknown ones; status and mcp hang only their own path.
bool hangs(Hang hang, std::string_view path) {
    return hang == Hang::all || (hang == Hang::status && path == "/status") ||
           (hang == Hang::mcp && path == "/mcp");
}

// Beast's own parser groups repeated fields together; this one keeps every
// field as it came, in order, for the request log.
class RecordingParser : public http::basic_parser<true> {
public:
    // Heads up to 1 MiB and bodies up to 1 GiB are accepted before the read fails with an error.
    RecordingParser() {
        header_limit(1 << 20);
        body_limit(std::uint64_t(1) << 30);
    }

    // Moves the body out, so record must be called before this.
    Request take() {
        Request req;
        // A method Beast does not know keeps its own text instead of becoming unknown.
        if (verb_ != http::verb::unknown) req.method(verb_);
        else req.method_string(method_);
        req.target(target_);
        req.version(version_);
        for (auto const& [name, value] : fields_) req.insert(name, value);
        req.body() = std::move(body_);
        return req;
    }

    Recorded record(Conn const& conn) const {
        Recorded r;
        r.method = method_;
        r.target = target_;
        r.port = conn.port;
        r.conn = conn.id;
        r.headers = fields_;
        r.rawHeaders = rawFields_;
        r.body = body_;
        r.peer = conn.peer;
        return r;
    }

private:
    void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override {
        verb_ = verb;
        method_ = std::string(method);
        target_ = std::string(target);
        version_ = version;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    // Each field is stored twice: trimmed by Beast, and as it came.
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
        fields_.emplace_back(name, value);
        rawFields_.emplace_back(name, rawValue(name));
    }
#if BOOST_BEAST_VERSION >= 359
    // Beast of Boost 1.90 and later hands the fields of a chunked trailer to
    // a callback of their own; record them with the others, as before.
    void on_trailer_field_impl(http::field, beast::string_view name, beast::string_view value,
                               beast::error_code&) override {
        // Trailer fields go only into fields_, so rawHeaders can be shorter than headers.
        fields_.emplace_back(name, value);
    }
#endif
    // A field's value as it came, the blanks around it included (Beast
    // leaves them out): what follows "name:" up to the end of its line. The
    // name is a view into the whole head, which ends in CR LF CR LF.
    static std::string rawValue(beast::string_view name) {
        // The first character after the name is the colon, as long as the name is a view into the
        // head's buffer.
        const char* from = name.data() + name.size();
        if (*from != ':') return {};
        // For "X-A:  v \r\n" the value is "  v ", both blanks kept.
        const char* to = ++from;
        while (*to != '\r' && *to != '\n') ++to;
        return std::string(from, to);
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
    // Plain and chunked bodies both end up as one string, with no chunk boundaries kept.
    std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
        body_.append(data);
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
        body_.append(data);
        return data.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    http::verb verb_ = http::verb::unknown;
    std::string method_;
    std::string target_;
    int version_ = 11;
    Headers fields_;
    Headers rawFields_;
    std::string body_;
};

Plain statusAnswer(Settings const& s) {
    // A raw status answer carries no headers, so writePlain guesses its Content-Type.
    if (s.statusRaw) return {s.statusRaw->status, s.statusRaw->body, {}};
    json::object body{{"app", s.app}, {"state", s.state}};
    // The version field is left out entirely when unset.
    if (s.version) body["version"] = *s.version;
    return {200, json::serialize(body), {{"Content-Type", "application/json"}}};
}

net::awaitable<bool> dispatch(App& app, std::shared_ptr<Conn> conn, Request const& req) {
    auto path = pathOf(req.target());
    // A hanging path answers nothing. The connection stays open until the client hangs up, and
    // then false closes it.
    if (hangs(app.settings.hang, path)) {
        co_await drain(conn);
        co_return false;
    }
    if (path == "/mcp") {
        switch (req.method()) {
        case http::verb::post: co_return co_await handleMcpPost(app, conn, req);
        case http::verb::get: co_return co_await handleMcpGet(app, conn, req);
        case http::verb::delete_: co_return co_await handleMcpDelete(app, conn, req);
        default: break;
        }
    }
    // /status answers only GET; any other method there gets 404, while a method /mcp lacks gets
    // 405.
    Plain answer = path == "/status" && req.method() == http::verb::get ? statusAnswer(app.settings)
                   : path == "/mcp" ? Plain{405, "method not allowed", {}}
                                    : Plain{404, "not found", {}};
    co_return co_await writePlain(*conn, std::move(answer), req.keep_alive());
}

net::awaitable<void> serve(App& app, std::shared_ptr<Conn> conn) {
    // Lives across requests, so bytes of a pipelined request read past the last one are kept for
    // the next parser.
    beast::flat_buffer buffer;
    for (;;) {
        RecordingParser parser;
        beast::error_code ec;
        co_await http::async_read(conn->socket, buffer, parser, capture(ec));
        if (ec || conn->closed) break;
        // Logged before dispatch, so the request shows while its answer is still running.
        auto record = parser.record(*conn);
        record.seq = ++app.requestSeq;
        record.atMs = nowMs();
        app.requests.push_back(std::move(record));
        // Nothing suspends between the increment and here, so seq is still this request's number.
        std::uint64_t seq = app.requestSeq;
        Request req = parser.take();
        conn->label = std::string(req.method_string()) + " " + std::string(req.target());
        bool more = co_await dispatch(app, conn, req);
        // The answer is over: written to the end, or its connection gone.
        for (auto it = app.requests.rbegin(); it != app.requests.rend(); ++it) {
            if (it->seq != seq) continue;
            it->endMs = nowMs();
            break;
        }
        // A closed connection ends the loop even when the handler wanted more.
        if (!more || conn->closed) break;
    }
    beast::error_code ec;
    // Errors are ignored; the socket may already be closed by stop.
    conn->socket.shutdown(tcp::socket::shutdown_send, ec);
    conn->socket.close(ec);
    conn->closed = true;
    // Drops the map's shared pointer; the coroutine's copy keeps Conn alive until it returns.
    app.conns.erase(conn->id);
}

net::awaitable<void> acceptLoop(App& app, std::shared_ptr<tcp::acceptor> acceptor) {
    // Read once, so every connection records the port it came in on, even after a restart.
    unsigned short port = acceptor->local_endpoint().port();
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(capture(ec));
        // stop closes the acceptor, which fails the pending accept; this check ends the loop
        // instead of retrying.
        if (!acceptor->is_open()) co_return;
        if (ec) {
            // out of descriptors or similar: breathe and try again
            net::steady_timer pause{app.ioc, std::chrono::milliseconds(50)};
            co_await pause.async_wait(capture(ec));
            continue;
        }
        // Like any server that streams events: each write goes out at once,
        // not held back until the client acknowledges the last one.
        socket.set_option(tcp::no_delay(true), ec);
        // The peer text is set only when remote_endpoint succeeds, otherwise it stays empty.
        auto peer = socket.remote_endpoint(ec);
        // Connection ids start at 1 and are never reused within a run.
        auto conn = std::make_shared<Conn>(++app.accepted, std::move(socket), port);
        if (!ec) conn->peer = peer.address().to_string() + ":" + std::to_string(peer.port());
        conn->log = app.settings.demo;
        // Registered before its coroutine starts, so stop and pushToStreams reach it at once.
        app.conns[conn->id] = conn;
        net::co_spawn(app.ioc, serve(app, conn), net::detached);
    }
}

json::object helloNote() {
    std::time_t now = std::time(nullptr);
    char clock[16];
    // "HH:MM:SS" is 8 characters plus the terminator, well within 16.
    std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
    return {{"jsonrpc", "2.0"},
            {"method", "notifications/message"},
            {"params",
             {{"level", "info"}, {"logger", "velmorant-standin"}, {"data", std::string("hello from the app at ") + clock}}}};
}

// --demo: the app says hello on every open event stream now and then, so a
// person watching the client sees messages that nobody asked for.
net::awaitable<void> demoLoop(App& app) {
    for (;;) {
        app.demoTimer.expires_after(std::chrono::seconds(15));
        beast::error_code ec;
        co_await app.demoTimer.async_wait(capture(ec));
        // quit cancels the timer, which ends the loop.
        if (ec) co_return;
        // One SSE event: an event line, a data line, and the blank line that ends the event.
        auto n = app.pushToStreams("event: message\ndata: " + json::serialize(helloNote()) + "\n\n");
        std::cerr << "[velmorant-standin] said hello on " << n << " event stream(s)" << std::endl;
    }
}

}  // namespace

// wake takes the socket's executor; socket is declared before wake, so it is already moved in.
Conn::Conn(std::uint64_t id_, tcp::socket socket_, unsigned short port_)
    : id(id_), port(port_), socket(std::move(socket_)), wake(socket.get_executor()) {}

// closed is set first so serve and the stream loops see it once they wake; cancelling wake ends
// any sleep.
void Conn::close() {
    closed = true;
    beast::error_code ec;
    socket.close(ec);
    wake.cancel();
}

void Conn::kick() { wake.cancel(); }

// The outcome of the wait is ignored: an expiry and a kick both simply return.
net::awaitable<void> Conn::sleep(std::chrono::steady_clock::duration d) {
    wake.expires_after(d);
    beast::error_code ec;
    co_await wake.async_wait(capture(ec));
}

// Reads and discards until an error, EOF from the client or a close from our side, then marks the
// peer gone and wakes any sleeper.
net::awaitable<void> drain(std::shared_ptr<Conn> conn) {
    char scratch[512];
    for (;;) {
        beast::error_code ec;
        co_await conn->socket.async_read_some(net::buffer(scratch), capture(ec));
        if (ec) break;
    }
    conn->peerGone = true;
    conn->kick();
}

// The work guard keeps run() going with nothing to do until quit resets it.
App::App(net::io_context& ioc_)
    : ioc(ioc_), restartTimer(ioc_), demoTimer(ioc_), signals(ioc_, SIGINT, SIGTERM),
      work(net::make_work_guard(ioc_)) {
    // SIGINT or SIGTERM shuts everything down through quit.
    signals.async_wait([this](beast::error_code ec, int) {
        if (!ec) quit();
    });
}

std::optional<std::string> App::listen(unsigned short port) {
    if (acceptor) return "already listening on port " + std::to_string(listeningPort);
    auto acc = std::make_shared<tcp::acceptor>(ioc);
    beast::error_code ec;
    // Loopback only. Port 0 picks a free port, read back below.
    tcp::endpoint ep{net::ip::make_address_v4("127.0.0.1"), port};
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(net::socket_base::max_listen_connections, ec);
    // The first failing step's message is returned, and the unfinished acceptor is dropped.
    if (ec) return ec.message();
    acceptor = acc;
    // lastPort keeps the port after stop sets listeningPort to 0.
    listeningPort = lastPort = acc->local_endpoint().port();
    net::co_spawn(ioc, acceptLoop(*this, acc), net::detached);
    return std::nullopt;
}

void App::stop() {
    // Cancelled first, so a pending restart does not listen again after this stop.
    restartTimer.cancel();
    if (acceptor) {
        beast::error_code ec;
        acceptor->close(ec);
        acceptor.reset();
    }
    listeningPort = 0;
    // Connections stay in conns until their own coroutines end and erase them.
    for (auto& [id, conn] : conns) conn->close();
    // Session ids handed out before the stop are forgotten.
    sessions.clear();
}

std::optional<std::string> App::restart(unsigned short port, std::chrono::milliseconds down) {
    stop();
    // With no down time, a bind error is returned at once; with a delay, it is only reported later
    // as a bindFailed line.
    if (down.count() <= 0) return listen(port);
    restartTimer.expires_after(down);
    restartTimer.async_wait([this, port](beast::error_code ec) {
        if (ec) return;
        if (auto error = listen(port))
            emit({{"event", "bindFailed"}, {"port", port}, {"error", *error}});
    });
    return std::nullopt;
}

void App::quit() {
    stop();
    demoTimer.cancel();
    signals.cancel();
    // With the work guard gone, run() returns once the last coroutine finishes.
    work.reset();
}

void App::startDemo() {
    settings.demo = true;
    net::co_spawn(ioc, demoLoop(*this), net::detached);
}

void App::emit(json::object const& line) { std::cout << json::serialize(line) << std::endl; }

std::string App::newSession() {
    // For example "standin-3-" followed by 16 hex digits.
    auto id = "standin-" + std::to_string(++sessionCount) + "-" + randomHex(16);
    sessions.insert(id);
    return id;
}

// Queues the text on every live stream and wakes it, returning how many streams got it.
std::size_t App::pushToStreams(std::string const& sseText) {
    std::size_t n = 0;
    for (auto& [id, conn] : conns) {
        if (!conn->stream || conn->closed || conn->peerGone || conn->endStream) continue;
        conn->outbox.push_back(sseText);
        conn->kick();
        ++n;
    }
    return n;
}

std::size_t App::liveStreams() const {
    std::size_t n = 0;
    // Uses the same filter as pushToStreams; each live stream adds 1.
    for (auto const& [id, conn] : conns) n += conn->stream && !conn->closed && !conn->peerGone && !conn->endStream;
    return n;
}

// Steady clock, so only differences between values mean anything.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Streams already ending are skipped, so a second call right after returns 0.
std::size_t App::endStreams() {
    std::size_t n = 0;
    for (auto& [id, conn] : conns) {
        if (!conn->stream || conn->closed || conn->peerGone || conn->endStream) continue;
        conn->endStream = true;
        conn->kick();
        ++n;
    }
    return n;
}

}  // namespace standin
