// Control commands: one JSON object per stdin line, one JSON reply line each.
#include "state.hpp"

#include <stdexcept>

namespace standin {

namespace {

// The only exception type that control turns into an error reply; any other exception leaves
// control.
struct BadCommand : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::optional<std::string> optText(json::object const& c, std::string_view key) {
    auto const* v = c.if_contains(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw BadCommand("\"" + std::string(key) + "\" must be a string");
    return std::string(v->get_string());
}

// A number written with a fraction or exponent, such as 5.0, is rejected even when its value is
// whole.
std::optional<std::int64_t> optInt(json::object const& c, std::string_view key) {
    auto const* v = c.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    // Boost.JSON keeps values above INT64_MAX as uint64; every uint64 that reaches this check is
    // above that limit and is rejected.
    if (v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX)) return std::int64_t(v->get_uint64());
    throw BadCommand("\"" + std::string(key) + "\" must be an integer");
}

// A missing key reads as false; any value that is present must be a JSON boolean.
bool flag(json::object const& c, std::string_view key) {
    auto const* v = c.if_contains(key);
    if (!v) return false;
    if (!v->is_bool()) throw BadCommand("\"" + std::string(key) + "\" must be true or false");
    return v->get_bool();
}

unsigned short portOf(json::object const& c, unsigned short fallback) {
    auto port = optInt(c, "port").value_or(fallback);
    // Port 0 passes the check; the fallback is also range-checked after promotion.
    if (port < 0 || port > 65535) throw BadCommand("\"port\" out of range");
    return static_cast<unsigned short>(port);
}

unsigned statusOf(json::object const& c, std::string_view key, unsigned fallback) {
    auto code = optInt(c, key).value_or(fallback);
    // Any three-digit code is accepted, so 99 and 1000 fail while 999 passes.
    if (code < 100 || code > 999) throw BadCommand("\"" + std::string(key) + "\" must be an HTTP status");
    return static_cast<unsigned>(code);
}

// A missing key gives an empty list; a list holding any non-string element fails as a whole.
std::vector<std::string> texts(json::object const& c, std::string_view key) {
    std::vector<std::string> out;
    auto const* v = c.if_contains(key);
    if (!v) return out;
    if (!v->is_array()) throw BadCommand("\"" + std::string(key) + "\" must be a list of strings");
    for (auto const& item : v->get_array()) {
        if (!item.is_string()) throw BadCommand("\"" + std::string(key) + "\" must be a list of strings");
        out.emplace_back(item.get_string());
    }
    return out;
}

Script scriptOf(json::object const& c) {
    Script s;
    // Every field falls back to a default: status 200, no delay, end normal, length chunked.
    s.status = statusOf(c, "status", 200);
    if (auto const* headers = c.if_contains("headers")) {
        if (!headers->is_array()) throw BadCommand("\"headers\" must be a list of [name, value]");
        for (auto const& h : headers->get_array()) {
            auto const* pair = h.if_array();
            if (!pair || pair->size() != 2 || !pair->at(0).is_string() || !pair->at(1).is_string())
                throw BadCommand("\"headers\" must be a list of [name, value]");
            s.headers.emplace_back(pair->at(0).get_string(), pair->at(1).get_string());
        }
    }
    // When chunksB64 is present, any plain "chunks" key is ignored.
    if (c.contains("chunksB64")) {
        for (auto const& text : texts(c, "chunksB64")) {
            auto bytes = base64Decode(text);
            if (!bytes) throw BadCommand("\"chunksB64\" holds invalid base64");
            s.chunks.push_back(std::move(*bytes));
        }
    } else {
        s.chunks = texts(c, "chunks");
    }
    // A negative delay is clamped to zero instead of being rejected.
    s.delay = std::chrono::milliseconds(std::max<std::int64_t>(0, optInt(c, "delayMs").value_or(0)));
    auto end = optText(c, "end").value_or("normal");
    if (end == "normal") s.end = Script::End::normal;
    else if (end == "abort") s.end = Script::End::abort;
    else if (end == "hang") s.end = Script::End::hang;
    else throw BadCommand("\"end\" must be normal, abort or hang");
    auto length = optText(c, "length").value_or("chunked");
    if (length == "chunked") s.length = Script::Length::chunked;
    else if (length == "content-length") s.length = Script::Length::content_length;
    else if (length == "close") s.length = Script::Length::close;
    else throw BadCommand("\"length\" must be chunked, content-length or close");
    // A negative contentLength is clamped to zero; when the key is absent, the field keeps its
    // default.
    if (auto n = optInt(c, "contentLength")) s.contentLength = std::uint64_t(std::max<std::int64_t>(0, *n));
    s.session = optText(c, "session");
    s.raw = optText(c, "raw");
    s.drop = flag(c, "drop");
    if (auto const* interim = c.if_contains("interim")) {
        if (!interim->is_array()) throw BadCommand("\"interim\" must be a list of 1xx statuses");
        for (auto const& code : interim->get_array()) {
            // 101 is refused because it switches protocols rather than being a plain interim
            // reply.
            if (!code.is_int64() || code.get_int64() < 100 || code.get_int64() > 199 || code.get_int64() == 101)
                throw BadCommand("\"interim\" must be a list of 1xx statuses");
            s.interim.push_back(static_cast<unsigned>(code.get_int64()));
        }
    }
    return s;
}

// FNV-1a, 64 bits, as 16 hex digits: lets a test check a huge body without
// getting it back.
std::string fingerprint(std::string_view bytes) {
    // Each byte is XORed in before the multiply, so an empty body gives the offset basis itself.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    // Digits are written from the end, low nibble last, so the text reads as the number in
    // big-endian hex.
    for (int i = 15; i >= 0; --i, h >>= 4) out[std::size_t(i)] = hex[h & 0xF];
    return out;
}

// withBody false: the body's size and fingerprint in place of its bytes.
json::object describe(Recorded const& r, bool withBody) {
    json::array headers;
    // A value that is not UTF-8 cannot go out as JSON text; its bytes are in
    // rawHeadersB64.
    for (auto const& [name, value] : r.headers) headers.push_back(json::array{name, validUtf8(value) ? value : ""});
    json::array rawHeaders;
    for (auto const& [name, value] : r.rawHeaders) rawHeaders.push_back(json::array{name, base64Encode(value)});
    // bodySize is always present, whether or not the body itself is included.
    json::object o{{"method", r.method}, {"target", r.target}, {"port", r.port}, {"conn", r.conn},
                   {"peer", r.peer}, {"headers", std::move(headers)}, {"rawHeadersB64", std::move(rawHeaders)},
                   {"bodySize", r.body.size()}, {"atMs", r.atMs},
                   {"endMs", r.endMs ? json::value(*r.endMs) : json::value(nullptr)}};
    if (!withBody) {
        o["bodyFnv1a"] = fingerprint(r.body);
        return o;
    }
    // "body" appears only for valid UTF-8, while bodyB64 is always included, so a test can rely on
    // the latter.
    if (validUtf8(r.body)) o["body"] = r.body;
    o["bodyB64"] = base64Encode(r.body);
    return o;
}


json::object done(json::object extra = {}) {
    json::object reply{{"ok", true}};
    // Extra keys are copied after "ok", so an extra "ok" would overwrite it.
    for (auto& [key, value] : extra) reply[key] = value;
    return reply;
}

json::object failed(std::string_view error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

json::object App::control(std::string_view line) {
    beast::error_code ec;
    json::value parsed = json::parse(line, ec);
    // Text that is not JSON and JSON that is not an object get the same reply, without throwing.
    if (ec || !parsed.is_object()) return failed("a command is one JSON object per line");
    auto const& c = parsed.get_object();
    auto& s = settings;
    try {
        // A missing cmd becomes the empty string and ends in unknown command ""; a non-string cmd
        // throws BadCommand.
        auto cmd = optText(c, "cmd").value_or("");
        if (cmd == "status") {
            // app, state and version take any JSON value as given, with no type check, so a test
            // can send malformed statuses.
            if (auto const* v = c.if_contains("app")) s.app = *v;
            if (auto const* v = c.if_contains("state")) s.state = *v;
            if (auto const* v = c.if_contains("version")) s.version = *v;
            // This is applied after version is set, so noVersion wins when both are given.
            if (flag(c, "noVersion")) s.version.reset();
            return done();
        }
        if (cmd == "statusRaw") {
            // off wins over code and body.
            if (flag(c, "off")) s.statusRaw.reset();
            else s.statusRaw = Canned{statusOf(c, "code", 200), optText(c, "body").value_or("")};
            return done();
        }
        if (cmd == "hang") {
            // With no "what", every route hangs.
            auto what = optText(c, "what").value_or("all");
            if (what == "status") s.hang = Hang::status;
            else if (what == "mcp") s.hang = Hang::mcp;
            else if (what == "all") s.hang = Hang::all;
            else if (what == "none") s.hang = Hang::none;
            else return failed("\"what\" must be status, mcp, all or none");
            return done();
        }
        if (cmd == "mode") {
            // There is no default mode; a missing "mode" is an error.
            auto mode = optText(c, "mode").value_or("");
            if (mode == "json") s.mode = Mode::json;
            else if (mode == "sse") s.mode = Mode::sse;
            else return failed("\"mode\" must be json or sse");
            return done();
        }
        if (cmd == "token") {
            s.token = optText(c, "token").value_or("");
            return done();
        }
        if (cmd == "getstream") {
            s.getStream = flag(c, "on");
            return done();
        }
        if (cmd == "refuse") {
            if (flag(c, "off")) {
                s.refuse.reset();
                return done();
            }
            // The default refusal status is 401. remaining stays empty unless a count is given.
            Refusal r{Canned{statusOf(c, "code", 401), optText(c, "body").value_or("")}, flag(c, "session"), {}};
            if (auto count = optInt(c, "count")) {
                // On this error, any earlier refusal stays as it was, because s.refuse is assigned
                // only after the count is checked.
                if (*count <= 0) return failed("\"count\" must be positive");
                r.remaining = std::uint64_t(*count);
            }
            s.refuse = std::move(r);
            return done();
        }
        if (cmd == "init") {
            // The reset runs first, so the other keys in the same command apply on top of the
            // defaults.
            if (flag(c, "reset")) {
                s.initSession = true;
                s.initRefuse.reset();
                s.protocolVersion.reset();
            }
            if (auto const* v = c.if_contains("protocolVersion")) s.protocolVersion = *v;
            // Unlike flag(), a non-boolean session value is not an error; it reads as false.
            if (auto const* v = c.if_contains("session")) s.initSession = v->is_bool() && v->get_bool();
            // The value of "refuse" is itself the status code to refuse with.
            if (c.contains("refuse")) s.initRefuse = Canned{statusOf(c, "refuse", 401), optText(c, "body").value_or("")};
            return done();
        }
        if (cmd == "script" || cmd == "scriptGet") {
            auto& queue = cmd == "script" ? s.scripts : s.getScripts;
            queue.push_back(scriptOf(c));
            // The reply gives the queue length after the push; the first script queued reports 1.
            return done({{"queued", queue.size()}});
        }
        if (cmd == "push") {
            auto data = optText(c, "data");
            if (!data) return failed("push needs \"data\"");
            std::string event;
            // The optional id and retry lines come before the data line, and a blank line closes
            // the event.
            if (auto id = optText(c, "id")) event += "id: " + *id + "\n";
            if (auto retry = optInt(c, "retry")) event += "retry: " + std::to_string(*retry) + "\n";
            // The reply counts the streams that received the event.
            return done({{"streams", pushToStreams(event + "data: " + *data + "\n\n")}});
        }
        if (cmd == "delete") {
            auto const* answer = c.if_contains("answer");
            // Both fields are cleared before the answer is checked, so a rejected answer still
            // leaves the defaults in place.
            s.deleteHang = false;
            s.deleteStatus.reset();
            // "session" or a missing answer keeps the cleared defaults; "hang" sets deleteHang;
            // any other value must be a status code, so a string such as "foo" throws.
            if (answer && answer->is_string() && answer->get_string() == "hang") s.deleteHang = true;
            else if (answer && !(answer->is_string() && answer->get_string() == "session"))
                s.deleteStatus = statusOf(c, "answer", 200);
            return done();
        }
        if (cmd == "closeStreams") return done({{"streams", endStreams()}});
        if (cmd == "requests") {
            // Bodies are included unless "bodies" is given as false.
            bool withBody = !c.contains("bodies") || flag(c, "bodies");
            json::array list;
            for (auto const& r : requests) list.push_back(describe(r, withBody));
            return done({{"requests", std::move(list)}});
        }
        if (cmd == "clear") {
            requests.clear();
            cancelled.clear();
            return done();
        }
        if (cmd == "stats") {
            return done({{"connections", accepted},
                         {"open", conns.size()},
                         {"streams", liveStreams()},
                         {"maxStreams", maxStreams},
                         {"listening", listeningPort ? json::value(listeningPort) : json::value(nullptr)}});
        }
        if (cmd == "sessions") {
            json::array list;
            for (auto const& id : sessions) list.push_back(json::string(id));
            return done({{"sessions", std::move(list)}});
        }
        if (cmd == "cancelled") return done({{"cancelled", cancelled}});
        if (cmd == "restart") {
            // A negative downMs is clamped to zero, and the port falls back to lastPort.
            auto down = std::chrono::milliseconds(std::max<std::int64_t>(0, optInt(c, "downMs").value_or(0)));
            if (auto error = restart(portOf(c, lastPort), down)) return failed(*error);
            return done();
        }
        if (cmd == "stop") {
            stop();
            return done();
        }
        if (cmd == "start") {
            if (auto error = listen(portOf(c, lastPort))) return failed(*error);
            return done({{"port", listeningPort}});
        }
        return failed("unknown command \"" + cmd + "\"");
    } catch (BadCommand const& e) {
        return failed(e.what());
    }
}

}  // namespace standin
