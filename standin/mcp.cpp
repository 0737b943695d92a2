// /mcp: a small MCP server over streamable HTTP. POST carries one JSON-RPC
// message; GET opens the app's own event stream; DELETE ends a session.
#include "state.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <tuple>

namespace standin {

namespace {

// This is only an upper bound for a sleep. Each waiting loop checks its conditions again after
// every wake.
constexpr std::chrono::hours forever{24};
using Clock = std::chrono::steady_clock;

// Returns nullopt for a missing header, which keeps it apart from a header that is present but
// empty.
std::optional<std::string> header(Request const& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

// An empty token turns the check off. Otherwise the header must equal "Bearer " plus the token
// exactly, and a missing header (nullopt) never matches.
bool authorized(App const& app, Request const& req) {
    if (app.settings.token.empty()) return true;
    return header(req, "Authorization") == "Bearer " + app.settings.token;
}

// Gives an empty view when the key is missing or its value is not a string, so callers can compare
// the result against names without checking first.
std::string_view textOf(json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// A missing key or a non-object value yields one shared static empty object. This lets chains like
// objectOf(objectOf(msg, "params"), "_meta") run without checks.
json::object const& objectOf(json::object const& o, std::string_view key) {
    static json::object const none;
    auto const* v = o.if_contains(key);
    return v && v->is_object() ? v->get_object() : none;
}

// Non-numbers, NaN, infinities and negative values all give the fallback: for example, "ms": -5
// becomes 0.
double numberOf(json::object const& o, std::string_view key, double fallback) {
    auto const* v = o.if_contains(key);
    if (!v || !v->is_number()) return fallback;
    double d = v->to_number<double>();
    return std::isfinite(d) && d >= 0 ? d : fallback;
}

json::object rpcResult(json::value const& id, json::value result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::object rpcError(json::value const& id, int code, std::string_view message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Builds a tool result with a single text content item. "isError" is added only when it is true.
json::object toolText(std::string text, bool isError = false) {
    json::object r{{"content", json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}}};
    if (isError) r["isError"] = true;
    return r;
}

// "required" is left out entirely when no property is required.
json::object schema(json::object properties, json::array required = {}) {
    json::object s{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
}

// echo, route and big are answered at once by callTool. slow, ask, tick and resumable run as
// coroutines dispatched by respond.
json::array toolList() {
    auto tool = [](std::string_view name, std::string_view description, json::object input) {
        return json::object{{"name", name}, {"description", description}, {"inputSchema", std::move(input)}};
    };
    return {
        tool("echo", "Returns the text it is given.",
             schema({{"text", {{"type", "string"}}}}, {"text"})),
        tool("slow", "Takes ms milliseconds, reporting progress steps times on the way.",
             schema({{"ms", {{"type", "number"}}}, {"steps", {{"type", "number"}}}})),
        tool("big", "Returns a text of the given number of bytes.",
             schema({{"bytes", {{"type", "number"}}}}, {"bytes"})),
        tool("ask", "Asks the user for a name and returns the answer.", schema({})),
        tool("tick", "Sends count notifications intervalMs apart, each stamped with its send time.",
             schema({{"count", {{"type", "number"}}}, {"intervalMs", {{"type", "number"}}}})),
        tool("route", "Stateless revision: returns its arguments; region and priority travel in headers too.",
             schema({{"region", {{"type", "string"}, {"x-mcp-header", "Region"}}},
                     {"priority", {{"type", "integer"}, {"x-mcp-header", "Priority"}}},
                     {"note", {{"type", "string"}}}})),
        tool("resumable",
             "Reports progress with event ids, ending its event stream breaks times before the result "
             "(end: \"abort\" breaks the connection off instead); a GET with Last-Event-ID takes it up again.",
             schema({{"breaks", {{"type", "number"}}}, {"retryMs", {{"type", "number"}}}, {"end", {{"type", "string"}}}})),
    };
}

// Keeps a Pending in one of the app's maps for as long as the call runs.
class Tracked {
public:
    // Registers the Pending under the key and replaces any entry already there, such as one left
    // by an earlier call that used the same request id.
    Tracked(std::map<std::string, std::shared_ptr<Pending>>& map, std::string key,
            std::shared_ptr<Pending> pending)
        : map_(map), key_(std::move(key)), pending_(std::move(pending)) {
        map_[key_] = pending_;
    }
    Tracked(Tracked const&) = delete;
    Tracked& operator=(Tracked const&) = delete;
    // Erases the entry only if it still holds this call's Pending, so a later call that took over
    // the key keeps its registration.
    ~Tracked() {
        auto it = map_.find(key_);
        if (it != map_.end() && it->second == pending_) map_.erase(it);
    }

private:
    std::map<std::string, std::shared_ptr<Pending>>& map_;
    std::string key_;
    std::shared_ptr<Pending> pending_;
};

// The answer to one JSON-RPC request: a single JSON body in json mode; in
// sse mode an event stream that may carry messages ahead of the response.
class Answer {
public:
    // Whether the answer is json or sse is fixed here from the settings at the moment of
    // construction.
    Answer(App const& app, Conn& conn, bool keepAlive, Headers headers)
        : conn_(conn), sse_(app.settings.mode == Mode::sse), keepAlive_(keepAlive),
          headers_(std::move(headers)) {}

    bool sse() const { return sse_; }
    Headers const& headers() const { return headers_; }

    // One message as an event; `fields` ("id: 4\n") go ahead of its data.
    net::awaitable<bool> send(json::object const& message, std::string_view fields = {}) {
        // The stream head is written once, lazily, before the first event. Every caller here sends
        // events only in sse mode.
        if (!started_) {
            started_ = true;
            if (!co_await writeStreamHead(conn_, headers_, keepAlive_)) co_return false;
        }
        // The optional fields come first, then the event name and the serialized message on one
        // data line; the blank line ends the event.
        std::string event = std::string(fields) + "event: message\ndata: " + json::serialize(message) + "\n\n";
        co_return co_await writeChunk(conn_, event);
    }

    // The event stream ends here, with or without the response.
    net::awaitable<bool> end() { co_return co_await writeLastChunk(conn_) && keepAlive_; }

    // In json mode the response is a 200 body carrying the plan's headers plus a Content-Type. In
    // sse mode the response is the last event, followed by the closing chunk.
    net::awaitable<bool> finish(json::object const& response) {
        if (!sse_) {
            Plain plain{200, json::serialize(response), headers_};
            plain.headers.emplace_back("Content-Type", "application/json");
            co_return co_await writePlain(conn_, std::move(plain), keepAlive_);
        }
        if (!co_await send(response)) co_return false;
        co_return co_await writeLastChunk(conn_) && keepAlive_;
    }

    // Nothing more to say (the call was cancelled): the stream just ends.
    net::awaitable<bool> abandon() {
        if (!sse_) {
            Plain accepted{202, "", headers_};
            co_return co_await writePlain(conn_, std::move(accepted), keepAlive_);
        }
        if (!started_) {
            started_ = true;
            if (!co_await writeStreamHead(conn_, headers_, keepAlive_)) co_return false;
        }
        co_return co_await writeLastChunk(conn_) && keepAlive_;
    }

private:
    Conn& conn_;
    bool sse_;
    bool keepAlive_;
    Headers headers_;
    bool started_ = false;
};

// Coroutine bodies build no braced JSON themselves: GCC 12 miscompiles
// initializer lists there, so these helpers do it.
json::object progressNote(std::int64_t step, std::int64_t steps, json::value const* token) {
    // progressToken is copied only when the request supplied one.
    json::object params{{"progress", step}, {"total", steps}, {"message", "step " + std::to_string(step)}};
    if (token) params.emplace("progressToken", *token);
    return {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}};
}

// The request id is the askId string, which lets deliverAnswer match the client's reply through
// app.asks.
json::object nameQuestion(std::string const& askId) {
    return {{"jsonrpc", "2.0"},
            {"id", askId},
            {"method", "elicitation/create"},
            {"params",
             {{"message", "Your name?"},
              {"requestedSchema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}}}};
}

// One tick of the tool of that name, stamped with the CLOCK_MONOTONIC time
// (ns) it is made at, just before it is written: a client on this machine
// tells from it how long the line took to reach it.
json::object tickNote(std::int64_t tick, std::int64_t count) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Folds the timespec into nanoseconds: for example, 2 s and 5 ns give 2000000005.
    std::int64_t sentNs = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return {{"jsonrpc", "2.0"},
            {"method", "notifications/message"},
            {"params",
             {{"level", "debug"},
              {"logger", "velmorant-standin"},
              {"data", {{"tick", tick}, {"count", count}, {"sentNs", sentNs}}}}}};
}

// Sleeps until `until`; false when the call was cancelled or the connection closed.
net::awaitable<bool> waitUntil(Conn& conn, Pending const& pending, Clock::time_point until) {
    while (!conn.closed && !pending.cancelled && Clock::now() < until) co_await conn.sleep(until - Clock::now());
    // Loops because a sleep can end before `until` when the Pending is woken. The result reports
    // whether the call may go on.
    co_return !conn.closed && !pending.cancelled;
}

net::awaitable<bool> runSlow(App& app, std::shared_ptr<Conn> conn, json::object const& msg,
                             json::object const& args, Answer& answer) {
    auto const& id = msg.at("id");
    auto pending = std::make_shared<Pending>(conn);
    // The key is the serialized id, so the ids 1 and "1" are tracked as different requests.
    Tracked tracked{app.inflight, json::serialize(id), pending};
    auto ms = static_cast<std::int64_t>(numberOf(args, "ms", 0));
    // steps is forced to 0 in json mode, so no event goes out before the single body.
    auto steps = answer.sse() ? static_cast<std::int64_t>(numberOf(args, "steps", 0)) : 0;
    auto const* token = objectOf(objectOf(msg, "params"), "_meta").if_contains("progressToken");
    auto const start = Clock::now();
    auto const total = std::chrono::milliseconds(ms);
    for (std::int64_t i = 1; i <= steps; ++i) {
        // Step i is due at start + total * i / steps: for example, ms 1000 and steps 4 give notes
        // at 250, 500, 750 and 1000 ms. steps is at least 1 inside the loop, so there is no
        // division by zero.
        if (!co_await waitUntil(*conn, *pending, start + total * i / steps)) break;
        auto note = progressNote(i, steps, token);
        if (!co_await answer.send(note)) co_return false;
    }
    // A break caused by a cancel or a close lands here. Waiting again then returns at once.
    co_await waitUntil(*conn, *pending, start + total);
    // A closed connection is checked before a cancel, so nothing is written to a closed
    // connection.
    if (conn->closed) co_return false;
    if (pending->cancelled) co_return co_await answer.abandon();
    auto response = rpcResult(id, toolText("slept " + std::to_string(ms) + " ms"));
    co_return co_await answer.finish(response);
}

// For benchmarks: in sse mode, count ticks intervalMs apart (the first at
// once), then the result. In json mode only the result.
net::awaitable<bool> runTick(App& app, std::shared_ptr<Conn> conn, json::object const& msg,
                             json::object const& args, Answer& answer) {
    auto const& id = msg.at("id");
    auto pending = std::make_shared<Pending>(conn);
    Tracked tracked{app.inflight, json::serialize(id), pending};
    auto count = answer.sse() ? static_cast<std::int64_t>(numberOf(args, "count", 0)) : 0;
    // intervalMs defaults to 1 ms. Bad values fall back to 1 ms as well.
    auto const interval = std::chrono::milliseconds(static_cast<std::int64_t>(numberOf(args, "intervalMs", 1)));
    auto const start = Clock::now();
    for (std::int64_t i = 1; i <= count; ++i) {
        // The first tick goes out at start, and tick i at (i - 1) * interval: for example, count 3
        // and interval 10 give 0, 10 and 20 ms. The result follows the last tick with no further
        // wait.
        if (!co_await waitUntil(*conn, *pending, start + interval * (i - 1))) break;
        auto note = tickNote(i, count);
        if (!co_await answer.send(note)) co_return false;
    }
    if (conn->closed) co_return false;
    if (pending->cancelled) co_return co_await answer.abandon();
    auto response = rpcResult(id, toolText("sent " + std::to_string(count) + " ticks"));
    co_return co_await answer.finish(response);
}

// Asks the client a question on this call's own event stream and answers
// the call once the client's response has come in on another POST.
net::awaitable<bool> runAsk(App& app, std::shared_ptr<Conn> conn, json::object const& msg, Answer& answer) {
    auto const& id = msg.at("id");
    // In json mode there is no event stream to carry the question, so the call ends with a tool
    // error.
    if (!answer.sse()) {
        auto response = rpcResult(id, toolText("ask needs the sse mode", true));
        co_return co_await answer.finish(response);
    }
    auto pending = std::make_shared<Pending>(conn);
    Tracked tracked{app.inflight, json::serialize(id), pending};
    // askCount grows with each ask, so every question gets its own id.
    std::string askId = "standin-ask-" + std::to_string(++app.askCount);
    // The same Pending is registered under both the request id, which noteCancel finds, and the
    // askId, which deliverAnswer finds. Both entries go when this coroutine returns.
    Tracked asking{app.asks, askId, pending};
    auto question = nameQuestion(askId);
    if (!co_await answer.send(question)) co_return false;
    while (!conn->closed && !pending->cancelled && !pending->answer) co_await conn->sleep(forever);
    // The wait above ends on a close, a cancel or an answer; they are handled in that order.
    if (conn->closed) co_return false;
    if (pending->cancelled) co_return co_await answer.abandon();
    // deliverAnswer is only reached for replies that carry "result" or "error", so at("error")
    // finds one when "result" is missing.
    auto const* result = pending->answer->if_contains("result");
    auto text = result ? "answered: " + json::serialize(*result)
                       : "answered with an error: " + json::serialize(pending->answer->at("error"));
    auto response = rpcResult(id, toolText(std::move(text)));
    co_return co_await answer.finish(response);
}

// The next event of a resumable answer, with its id: a progress report while
// a break is still to come, else the response. Kept for replays.
struct Part {
    std::string fields;  // "id: ...\n", and the retry with the first
    json::object message;
};

// Each call appends one event and returns it; event numbers start at 1. For example, breaks 2
// gives progress 1/2, then progress 2/2, then the response "resumed after 2 parts", at which point
// done is set.
Part nextPart(Resumable& r) {
    Part part;
    if (r.breaksLeft > 0) {
        --r.breaksLeft;
        auto step = static_cast<std::int64_t>(r.events.size()) + 1;
        part.message = progressNote(step, step + r.breaksLeft, r.progressToken ? &*r.progressToken : nullptr);
    } else {
        r.done = true;
        part.message = rpcResult(r.requestId, toolText("resumed after " + std::to_string(r.events.size()) + " parts"));
    }
    // The event id is the resumable's id plus the event number, such as "resume-1-3".
    std::string id = r.id + "-" + std::to_string(r.events.size() + 1);
    part.fields = "id: " + id + "\n";
    // The retry line goes only on the first event, and only when retryMs was given.
    if (r.events.empty() && r.retryMs) part.fields += "retry: " + std::to_string(*r.retryMs) + "\n";
    // The full event text is stored, so a replay writes exactly the bytes first sent.
    r.events.emplace_back(id, part.fields + "event: message\ndata: " + json::serialize(part.message) + "\n\n");
    return part;
}

std::shared_ptr<Resumable> newResumable(App& app, json::object const& msg, json::object const& args) {
    auto r = std::make_shared<Resumable>();
    // The id is numbered by how many resumables the app holds at this moment.
    r->id = "resume-" + std::to_string(app.resumables.size() + 1);
    r->requestId = msg.at("id");
    if (auto const* token = objectOf(objectOf(msg, "params"), "_meta").if_contains("progressToken"))
        r->progressToken = *token;
    // retryMs is set only when the argument is present. A present but invalid value becomes 0.
    if (args.contains("retryMs")) r->retryMs = static_cast<std::int64_t>(numberOf(args, "retryMs", 0));
    // breaks defaults to 1. With breaks 0, the first part is already the response.
    r->breaksLeft = static_cast<std::int64_t>(numberOf(args, "breaks", 1));
    r->abort = textOf(args, "end") == "abort";
    app.resumables[r->id] = r;
    return r;
}

// The first part of a resumable answer, then the break (or the response
// when no break was asked for).
net::awaitable<bool> runResumable(App& app, json::object const& msg, json::object const& args, Answer& answer) {
    if (!answer.sse()) {
        auto response = rpcResult(msg.at("id"), toolText("resumable needs the sse mode", true));
        co_return co_await answer.finish(response);
    }
    auto r = newResumable(app, msg, args);
    Part part = nextPart(*r);
    if (!co_await answer.send(part.message, part.fields)) co_return false;
    // For "abort", returns without the closing chunk, so the stream is broken off instead of
    // ended.
    if (!r->done && r->abort) co_return false;
    co_return co_await answer.end();
}

json::object callTool(json::object const& msg) {
    auto const& id = msg.at("id");
    auto const& params = objectOf(msg, "params");
    auto const& args = objectOf(params, "arguments");
    auto name = textOf(params, "name");
    if (name == "echo") {
        auto const* text = args.if_contains("text");
        // A missing or non-string text is answered with -32602, the JSON-RPC invalid-params code.
        if (!text || !text->is_string()) return rpcError(id, -32602, "echo needs a text argument");
        return rpcResult(id, toolText(std::string(text->get_string())));
    }
    // The arguments are echoed back as serialized JSON text.
    if (name == "route") return rpcResult(id, toolText(json::serialize(args)));
    // The byte count is truncated toward zero and filled with 'x'. A missing or invalid count
    // gives an empty text.
    if (name == "big") return rpcResult(id, toolText(std::string(static_cast<std::size_t>(numberOf(args, "bytes", 0)), 'x')));
    // Names handled by respond's coroutines never reach this point; any other unknown name does.
    return rpcError(id, -32602, "unknown tool: " + std::string(name));
}

// The answer to any request that needs no waiting.
json::object immediateAnswer(App const& app, json::object const& msg) {
    auto const& id = msg.at("id");
    auto method = textOf(msg, "method");
    auto const& params = objectOf(msg, "params");
    if (method == "initialize") {
        auto const* asked = params.if_contains("protocolVersion");
        auto const& version = app.settings.version;
        // protocolVersion prefers the configured override, then the version the client asked for
        // if it is a string, then a fixed default.
        json::object result{
            {"protocolVersion", app.settings.protocolVersion ? *app.settings.protocolVersion
                                : asked && asked->is_string() ? *asked
                                                              : json::value("2025-06-18")},
            {"capabilities",
             {{"tools", {{"listChanged", true}}},
              {"prompts", {{"listChanged", true}}},
              {"resources", {{"listChanged", true}}},
              {"logging", json::object{}}}},
            {"serverInfo",
             {{"name", "velmorant-standin"},
              {"version", version && version->is_string() ? *version : json::value("0")}}}};
        return rpcResult(id, std::move(result));
    }
    if (method == "ping") return rpcResult(id, json::object{});
    // server/discover is answered only for stateless-revision messages. Otherwise it falls through
    // to Method not found.
    if (method == "server/discover" && statelessVersion(msg)) return rpcResult(id, discoverResult(app.settings.version.value_or(nullptr)));
    if (method == "tools/list") return rpcResult(id, {{"tools", toolList()}});
    if (method == "prompts/list") return rpcResult(id, {{"prompts", json::array{}}});
    if (method == "resources/list") return rpcResult(id, {{"resources", json::array{}}});
    // What an inspecting client asks of every server that offers resources
    // and logging, as these capabilities promise.
    if (method == "resources/templates/list") return rpcResult(id, {{"resourceTemplates", json::array{}}});
    if (method == "logging/setLevel") return rpcResult(id, json::object{});
    if (method == "tools/call") return callTool(msg);
    return rpcError(id, -32601, "Method not found");
}

net::awaitable<bool> respond(App& app, std::shared_ptr<Conn> conn, json::object const& msg, Answer& answer) {
    // subscriptions/listen turns this POST into a long-lived stream instead of a single answer.
    if (textOf(msg, "method") == "subscriptions/listen" && statelessVersion(msg)) {
        co_return co_await serveListen(app, conn, msg, answer.headers());
    }
    if (textOf(msg, "method") == "tools/call") {
        auto tool = textOf(objectOf(msg, "params"), "name");
        auto const& args = objectOf(objectOf(msg, "params"), "arguments");
        if (tool == "slow") co_return co_await runSlow(app, conn, msg, args, answer);
        if (tool == "ask") co_return co_await runAsk(app, conn, msg, answer);
        if (tool == "tick") co_return co_await runTick(app, conn, msg, args, answer);
        if (tool == "resumable") co_return co_await runResumable(app, msg, args, answer);
    }
    auto response = immediateAnswer(app, msg);
    co_return co_await answer.finish(response);
}

// Every cancel that carries a requestId is recorded, along with whether that request was still
// running. Matching uses the serialized id, just as Tracked does, and the wake lets the waiting
// loops notice.
void noteCancel(App& app, json::object const& msg) {
    auto const* requestId = objectOf(msg, "params").if_contains("requestId");
    if (!requestId) return;
    auto it = app.inflight.find(json::serialize(*requestId));
    bool inFlight = it != app.inflight.end();
    app.cancelled.push_back(json::object{{"requestId", *requestId}, {"inFlight", inFlight}});
    if (inFlight) {
        it->second->cancelled = true;
        it->second->wake();
    }
}

void deliverAnswer(App& app, json::object const& msg) {
    auto const* id = msg.if_contains("id");
    // Only string ids can match, because every askId is a string. Unknown ids are ignored.
    if (!id || !id->is_string()) return;
    auto it = app.asks.find(std::string(id->get_string()));
    if (it == app.asks.end()) return;
    it->second->answer = msg;
    it->second->wake();
}

Plain const badToken{401, R"({"error":"invalid pairing token"})", {}};
Plain const unknownSession{404, "session not found", {}};

// What a request to /mcp gets, decided before anything is written: a queued
// script, a whole answer, or (POST) a JSON-RPC request to answer.
struct Plan {
    // At most one of script and plain is set. Otherwise a POST plan carries the request, and a GET
    // plan carries resume or, with neither set, asks for the app's own stream.
    std::optional<Script> script;
    std::optional<Plain> plain;
    json::object request;
    Headers headers;  // for the answer to `request`
    std::shared_ptr<Resumable> resume;  // GET: take up this answer after event number resumeAfter
    std::size_t resumeAfter = 0;
};

// The resumable answer that gave out this event id, and the event's number.
std::optional<std::pair<std::shared_ptr<Resumable>, std::size_t>> resumableEvent(App const& app,
                                                                                 std::string_view eventId) {
    // A linear scan over all resumables. The returned number is 1-based, so it equals the count of
    // events the client already holds.
    for (auto const& [id, r] : app.resumables) {
        for (std::size_t i = 0; i < r->events.size(); ++i)
            if (r->events[i].first == eventId) return std::pair{r, i + 1};
    }
    return std::nullopt;
}

Plan planPost(App& app, Request const& req) {
    auto& s = app.settings;
    Plan plan;
    // The order of checks matters: queued scripts, then refusals, run before authorization and
    // session checks, so they apply to any request.
    if (!s.scripts.empty()) {
        plan.script = std::move(s.scripts.front());
        s.scripts.pop_front();
        return plan;
    }
    if (s.refuse) {
        plan.plain = Plain{s.refuse->answer.status, s.refuse->answer.body, {}};
        // A refusal can still hand out a fresh session id.
        if (s.refuse->session) plan.plain->headers.emplace_back("Mcp-Session-Id", app.newSession());
        // The countdown clears the refusal once it reaches zero. A refusal with no count stays in
        // place.
        if (s.refuse->remaining && --*s.refuse->remaining == 0) s.refuse.reset();
        return plan;
    }
    if (!authorized(app, req)) {
        plan.plain = badToken;
        return plan;
    }
    auto session = header(req, "Mcp-Session-Id");
    // An unknown session gets 404 before the body is parsed at all.
    if (session && !app.sessions.contains(*session)) {
        plan.plain = unknownSession;
        return plan;
    }

    beast::error_code ec;
    json::value parsed = json::parse(req.body(), ec);
    if (ec || !parsed.is_object()) {
        // A body that does not parse as a JSON object gets a parse error with a null id and status
        // 400.
        plan.plain = Plain{400, json::serialize(rpcError(nullptr, -32700, "Parse error")), {}};
        return plan;
    }
    auto& msg = parsed.get_object();
    bool hasMethod = msg.contains("method");
    bool hasId = msg.contains("id");
    bool isInitialize = hasId && textOf(msg, "method") == "initialize";
    // Stateless messages are checked before the session rules, so they never need a session.
    if (statelessVersion(msg) && hasMethod) {
        // The stateless revision: no session; the headers must match the body.
        if (auto refused = checkStatelessHeaders(req, msg)) {
            plan.plain = std::move(*refused);
        } else if (!hasId) {
            if (textOf(msg, "method") == "notifications/cancelled") noteCancel(app, msg);
            plan.plain = Plain{202, "", {}};
        } else {
            plan.request = std::move(msg);
        }
        return plan;
    }
    // When sessions are on, every message except initialize must carry a session header.
    if (!session && s.initSession && !isInitialize) {
        plan.plain = Plain{400, "missing session", {}};
        return plan;
    }
    if (hasMethod && !hasId) {  // a notification
        if (textOf(msg, "method") == "notifications/cancelled") noteCancel(app, msg);
        plan.plain = Plain{202, "", {}};
        return plan;
    }
    // A message with no method but with a result or error is the client's reply to an elicitation.
    if (!hasMethod && (msg.contains("result") || msg.contains("error"))) {  // the client answers us
        deliverAnswer(app, msg);
        plan.plain = Plain{202, "", {}};
        return plan;
    }
    // Reaching this point means a piece is missing or the method is not a string. The request's id
    // is echoed back when it exists.
    if (!hasMethod || !hasId || !msg.at("method").is_string()) {
        auto const* id = msg.if_contains("id");
        plan.plain = Plain{400, json::serialize(rpcError(id ? *id : json::value(nullptr), -32600, "Invalid Request")), {}};
        return plan;
    }
    // An initialize refusal takes precedence. A new session is created only when sessions are on
    // and the request carries no session header.
    if (isInitialize) {
        if (s.initRefuse) {
            plan.plain = Plain{s.initRefuse->status, s.initRefuse->body, {}};
            return plan;
        }
        if (s.initSession && !session) plan.headers.emplace_back("Mcp-Session-Id", app.newSession());
    }
    plan.request = std::move(msg);
    return plan;
}

Plan planGet(App& app, Request const& req) {
    auto& s = app.settings;
    Plan plan;
    auto session = header(req, "Mcp-Session-Id");
    auto resumed = resumableEvent(app, header(req, "Last-Event-ID").value_or(""));
    // Queued GET scripts come first, even before resuming an answer.
    if (!s.getScripts.empty()) {
        plan.script = std::move(s.getScripts.front());
        s.getScripts.pop_front();
    } else if (resumed) {
        // Taking up a request's answer works whether or not the app offers a stream of its own.
        if (!authorized(app, req)) plan.plain = badToken;
        else if (!session || !app.sessions.contains(*session)) plan.plain = unknownSession;
        else std::tie(plan.resume, plan.resumeAfter) = *resumed;
    } else if (!s.getStream) {
        plan.plain = Plain{405, "method not allowed", {{"Allow", "POST"}}};
    } else if (!authorized(app, req)) {
        plan.plain = badToken;
    } else if (session ? !app.sessions.contains(*session) : s.initSession) {
        plan.plain = unknownSession;
    }
    return plan;
}

Plain deleteSession(App& app, Request const& req) {
    auto session = header(req, "Mcp-Session-Id");
    // A configured status skips authorization. Any 2xx status also erases the session, and only
    // 405 gets a body.
    if (auto status = app.settings.deleteStatus) {
        if (*status / 100 == 2 && session) app.sessions.erase(*session);
        return {*status, *status == 405 ? "method not allowed" : "", {}};
    }
    if (!authorized(app, req)) return badToken;
    // erase returns the number of entries removed, so an unknown session and a missing header both
    // get 404.
    if (!session || app.sessions.erase(*session) == 0) return unknownSession;
    return {200, "", {}};
}

// A resumable answer taken up again: the events after the client's last
// one, then the next part, and a break again if one is still to come.
net::awaitable<bool> resumeAnswer(std::shared_ptr<Conn> conn, std::shared_ptr<Resumable> r, std::size_t after,
                                  bool keepAlive) {
    Headers none;
    if (!co_await writeStreamHead(*conn, none, keepAlive)) co_return false;
    // Replays the stored events after the client's last one: for example, after 1 with 2 events
    // stored replays event 2 only.
    for (std::size_t i = after; i < r->events.size(); ++i) {
        std::string text = r->events[i].second;
        if (!co_await writeChunk(*conn, text)) co_return false;
    }
    if (!r->done) {
        nextPart(*r);
        std::string part = r->events.back().second;
        if (!co_await writeChunk(*conn, part)) co_return false;
        // Breaks off again, without the closing chunk, while another break is still to come.
        if (!r->done && r->abort) co_return false;
    }
    co_return co_await writeLastChunk(*conn) && keepAlive;
}

}  // namespace

net::awaitable<bool> handleMcpPost(App& app, std::shared_ptr<Conn> conn, Request const& req) {
    bool keepAlive = req.keep_alive();
    // The whole plan is settled before anything is written to the connection.
    Plan plan = planPost(app, req);
    if (plan.script) co_return co_await playScript(app, conn, std::move(*plan.script), keepAlive);
    if (plan.plain) co_return co_await writePlain(*conn, std::move(*plan.plain), keepAlive);
    Answer answer{app, *conn, keepAlive, std::move(plan.headers)};
    co_return co_await respond(app, conn, plan.request, answer);
}

net::awaitable<bool> handleMcpGet(App& app, std::shared_ptr<Conn> conn, Request const& req) {
    bool keepAlive = req.keep_alive();
    Plan plan = planGet(app, req);
    if (plan.script) co_return co_await playScript(app, conn, std::move(*plan.script), keepAlive);
    if (plan.plain) co_return co_await writePlain(*conn, std::move(*plan.plain), keepAlive);
    if (plan.resume) co_return co_await resumeAnswer(conn, plan.resume, plan.resumeAfter, keepAlive);

    // With nothing else planned, the GET opens the app's own stream, with no first event.
    co_return co_await serveStream(app, conn, std::move(plan.headers), {});
}

net::awaitable<bool> serveStream(App& app, std::shared_ptr<Conn> conn, Headers headers, std::string first) {
    // The stream ends with the connection: nothing else is read from it, and
    // a reader on the side notices when the client hangs up.
    conn->stream = true;
    // Keeps the highest value liveStreams() has reported, taken after this connection is marked as
    // a stream.
    app.maxStreams = std::max(app.maxStreams, app.liveStreams());
    // An event stream is never kept alive; this function returns false on every path.
    if (!co_await writeStreamHead(*conn, headers, false)) co_return false;
    if (!first.empty() && !co_await writeChunk(*conn, first)) co_return false;
    // drain is started only after the head is written, and it flags peerGone when the client hangs
    // up.
    net::co_spawn(conn->socket.get_executor(), drain(conn), net::detached);
    for (;;) {
        if (conn->closed || conn->peerGone) co_return false;
        // Queued messages go out in order before endStream is honoured, so none is lost when the
        // stream ends.
        if (!conn->outbox.empty()) {
            std::string text = std::move(conn->outbox.front());
            conn->outbox.pop_front();
            if (!co_await writeChunk(*conn, text)) co_return false;
        } else if (conn->endStream) {
            co_await writeLastChunk(*conn);
            co_return false;
        } else {
            // Sleeps until something wakes the connection, such as a push or a request to end the
            // stream.
            co_await conn->sleep(forever);
        }
    }
}

net::awaitable<bool> serveListen(App& app, std::shared_ptr<Conn> conn, json::object const& msg, Headers headers) {
    // The acknowledgement, then whatever is pushed to the app's streams.
    auto ack = subscriptionAcknowledged(msg.at("id"), objectOf(objectOf(msg, "params"), "notifications"));
    // The acknowledgement goes out as the stream's first event, before any pushed message.
    std::string first = "event: message\ndata: " + json::serialize(ack) + "\n\n";
    co_return co_await serveStream(app, conn, std::move(headers), std::move(first));
}

net::awaitable<bool> handleMcpDelete(App& app, std::shared_ptr<Conn> conn, Request const& req) {
    // With deleteHang set, the DELETE is never answered; the connection is read until the client
    // closes it.
    if (app.settings.deleteHang) {
        co_await drain(conn);  // until the client gives up
        co_return false;
    }
    Plain answer = deleteSession(app, req);
    co_return co_await writePlain(*conn, std::move(answer), req.keep_alive());
}

}  // namespace standin
