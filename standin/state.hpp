// The stand-in app's state: what it is told to do (Settings), what it has
// seen (requests, sessions, cancellations) and its open connections.
// Everything runs on one io_context thread, so nothing here is locked.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace standin {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Request = http::request<http::string_body>;

enum class Mode { json, sse };
enum class Hang { none, status, mcp, all };

// A fixed answer: status code and raw body.
struct Canned {
    unsigned status = 200;
    std::string body;
};

// One raw answer queued by the "script"/"scriptGet" commands.
struct Script {
    enum class End { normal, abort, hang };
    enum class Length { chunked, content_length, close };
    unsigned status = 200;
    Headers headers;
    std::vector<std::string> chunks;
    std::chrono::milliseconds delay{0};
    End end = End::normal;
    Length length = Length::chunked;
    std::optional<std::uint64_t> contentLength;  // declared length, when not the real one
    std::optional<std::string> session;
    std::vector<unsigned> interim;  // 1xx answers sent ahead of this one (103 with a Link header)
    // When set, these bytes are all that is sent, in place of a head and a
    // body (part of a status line, nothing at all); then the connection ends
    // as `end` says, "normal" closing it like "abort".
    std::optional<std::string> raw;
    bool drop = false;              // close the connection without any answer
};

struct Refusal {
    Canned answer;
    bool session = false;                   // hand out a fresh session id with it
    std::optional<std::uint64_t> remaining; // absent: every POST
};

struct Settings {
    json::value app = "velmorant";
    json::value state = "running";
    std::optional<json::value> version = json::value("1.0.0");
    std::optional<Canned> statusRaw;
    Hang hang = Hang::none;
    Mode mode = Mode::json;
    std::string token;
    bool getStream = true;
    std::optional<Refusal> refuse;
    bool initSession = true;            // false: sessionless, no Mcp-Session-Id at all
    std::optional<Canned> initRefuse;
    std::optional<json::value> protocolVersion;  // answered to initialize; absent: the one asked for
    std::optional<unsigned> deleteStatus;        // DELETE /mcp: this status, absent: by the session
    bool deleteHang = false;                     // DELETE /mcp: never answered
    std::deque<Script> scripts;         // next POST /mcp answers
    std::deque<Script> getScripts;      // next GET /mcp answers
    bool demo = false;
};

struct Recorded {
    std::uint64_t seq = 0;
    std::int64_t atMs = 0;                // when its head had been read (steady clock, ms)
    std::optional<std::int64_t> endMs;    // when its answer was over (stream ended, connection closed)
    std::string method;
    std::string target;
    unsigned short port = 0;
    std::uint64_t conn = 0;
    Headers headers;
    Headers rawHeaders;  // the same, each value as it came on the wire (blanks around it kept)
    std::string body;
    std::string peer;  // the client's address and port, "127.0.0.1:40312"
};

// One accepted TCP connection. Its coroutine owns the reads and writes;
// others wake it through kick() after changing what it waits for.
struct Conn {
    Conn(std::uint64_t id, tcp::socket socket, unsigned short port);

    void close();  // from the server side: stop, restart, abort
    void kick();   // wake a sleep() early
    net::awaitable<void> sleep(std::chrono::steady_clock::duration d);

    std::uint64_t id;
    unsigned short port;  // the listening port it came in on
    std::string peer;     // the client's address and port
    tcp::socket socket;
    net::steady_timer wake;
    bool closed = false;    // closed by us
    bool peerGone = false;  // the other side hung up (seen on GET streams)
    bool log = false;       // --demo: one stderr line per answer
    std::string label;      // "POST /mcp", for that line

    // GET /mcp event stream
    bool stream = false;
    bool endStream = false;
    std::deque<std::string> outbox;
};

// The answer of a "resumable" tools/call: an event stream that the app ends
// before the response, to be taken up again by a GET with Last-Event-ID.
struct Resumable {
    std::string id;         // the stream's own part of its event ids
    json::value requestId;
    std::optional<json::value> progressToken;
    std::optional<std::int64_t> retryMs;  // sent with the first event
    std::int64_t breaksLeft = 0;          // ends before the response still to come
    bool abort = false;                   // break off the connection instead of ending the stream
    std::vector<std::pair<std::string, std::string>> events;  // event id, event text, in order
    bool done = false;
};

// A tools/call that runs for a while (slow, ask): cancellable, and for ask
// the client's answer lands here.
struct Pending {
    explicit Pending(std::weak_ptr<Conn> c) : conn(std::move(c)) {}
    std::weak_ptr<Conn> conn;
    bool cancelled = false;
    std::optional<json::object> answer;
    void wake() const {
        if (auto c = conn.lock()) c->kick();
    }
};

class App {
public:
    explicit App(net::io_context& ioc);

    // server.cpp
    std::optional<std::string> listen(unsigned short port);  // error text on failure
    void stop();
    std::optional<std::string> restart(unsigned short port, std::chrono::milliseconds down);
    void startDemo();
    void quit();  // close everything; run() returns once the coroutines have ended
    void emit(json::object const& line);  // one line on stdout
    std::string newSession();
    std::size_t pushToStreams(std::string const& sseText);
    std::size_t endStreams();
    std::size_t liveStreams() const;  // open GET /mcp streams of the app's own

    // control.cpp
    json::object control(std::string_view line);

    net::io_context& ioc;
    Settings settings;
    std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
    std::set<std::string> sessions;
    std::vector<Recorded> requests;
    json::array cancelled;
    std::map<std::string, std::shared_ptr<Pending>> inflight;  // by serialized request id
    std::map<std::string, std::shared_ptr<Pending>> asks;      // by id of our own request
    std::uint64_t accepted = 0;
    std::uint64_t sessionCount = 0;
    std::uint64_t askCount = 0;
    std::uint64_t requestSeq = 0;
    std::size_t maxStreams = 0;  // most GET /mcp streams of the app's own open at once
    std::map<std::string, std::shared_ptr<Resumable>> resumables;  // by Resumable::id
    unsigned short listeningPort = 0;  // 0 while down
    unsigned short lastPort = 0;
    std::shared_ptr<tcp::acceptor> acceptor;
    net::steady_timer restartTimer;
    net::steady_timer demoTimer;
    net::signal_set signals;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
};

// server.cpp
net::awaitable<void> drain(std::shared_ptr<Conn> conn);  // until the peer hangs up

// A whole answer with a plain body.
struct Plain {
    unsigned status = 200;
    std::string body;
    Headers headers;  // Content-Type is guessed from the body unless given
};

// replies.cpp: writing answers on a connection. Each returns false when the
// connection is gone or is not to carry another request.
//
// GCC 12 mishandles temporaries that live across a co_await (it destroys
// them too early), so coroutines here pass only named objects or by-value
// parameters into awaited calls, and build answers in plain functions.
net::awaitable<bool> writePlain(Conn& conn, Plain answer, bool keepAlive);
net::awaitable<bool> writeStreamHead(Conn& conn, Headers extra, bool keepAlive);
net::awaitable<bool> writeChunk(Conn& conn, std::string_view data);
net::awaitable<bool> writeLastChunk(Conn& conn);
net::awaitable<bool> playScript(App& app, std::shared_ptr<Conn> conn, Script script,
                                bool keepAlive);

// mcp.cpp: /mcp; true when the connection can carry the next request
net::awaitable<bool> handleMcpPost(App& app, std::shared_ptr<Conn> conn, Request const& req);
net::awaitable<bool> handleMcpGet(App& app, std::shared_ptr<Conn> conn, Request const& req);
net::awaitable<bool> handleMcpDelete(App& app, std::shared_ptr<Conn> conn, Request const& req);

// An event stream of the app's own on this connection (GET /mcp, or the
// answer to subscriptions/listen): `first` goes out at once, then whatever is
// pushed, until the stream is ended or the client hangs up.
net::awaitable<bool> serveStream(App& app, std::shared_ptr<Conn> conn, Headers headers, std::string first);
net::awaitable<bool> serveListen(App& app, std::shared_ptr<Conn> conn, json::object const& msg, Headers headers);

// stateless.cpp: the stateless revision (2026-07-28)
std::string_view textAt(json::object const* o, std::string_view key);
// The version a message names in params._meta; nothing for the session era.
std::optional<std::string> statelessVersion(json::object const& msg);
// The answer (400) when the routing headers do not match the body, as the
// MCP TypeScript SDK's server checks them.
std::optional<Plain> checkStatelessHeaders(Request const& req, json::object const& msg);
json::object discoverResult(json::value const& version);
json::object subscriptionAcknowledged(json::value const& id, json::object const& filter);

// encoding.cpp
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
bool validUtf8(std::string_view bytes);
std::string randomHex(std::size_t digits);
std::string_view contentTypeFor(std::string_view body);  // JSON when it parses, else text
std::int64_t nowMs();  // the steady clock, in milliseconds

}  // namespace standin
