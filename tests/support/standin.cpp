#include "support/standin.hpp"

#include "support/paths.hpp"

#include <stdexcept>
#include <thread>

namespace velmorant::test {

namespace json = boost::json;

namespace {

// "--port" always comes first and the extra options follow it, so port 0 with {"--mode","sse"}
// gives --port 0 --mode sse.
std::vector<std::string> commandLine(unsigned short port, std::vector<std::string> options) {
    std::vector<std::string> args{"--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// Only args is set, so stdin stays the default pipe that commands are written to.
SpawnOptions spawnOptions(unsigned short port, std::vector<std::string> options) {
    SpawnOptions spawn;
    spawn.args = commandLine(port, std::move(options));
    return spawn;
}

}  // namespace

StandIn::StandIn(unsigned short port, std::vector<std::string> options, std::string const& program)
    : process_(program, spawnOptions(port, std::move(options))) {
    // An empty result means nothing came within 10 s or stdout ended first.
    auto line = process_.readLine(10s);
    std::string why;
    if (!line) {
        // With a zero timeout the child's state is checked only once, so the message can tell a
        // child that exited or was killed (with its status) from one still running without a ready
        // line.
        auto status = process_.wait(0ms);
        why = "velmorant-standin printed no ready line (" + (status ? status->describe() : "still running") +
              "); stderr: " + process_.stderrText();
    } else {
        boost::system::error_code ec;
        auto ready = json::parse(*line, ec);
        // A parse error or a line that is not an object leaves o null, which falls through to the
        // "unexpected ready line" message.
        auto const* o = ec ? nullptr : ready.if_object();
        if (o && o->contains("ready") && o->at("ready") == true && o->contains("port")) {
            // The port is taken from the reply rather than the argument, so asking for port 0
            // still yields the port actually bound.
            port_ = static_cast<unsigned short>(o->at("port").to_number<int>());
            return;
        }
        // This "port N is taken: " prefix is what the smoke test's second-app case checks. A
        // string error is quoted as is; any other JSON is serialized.
        if (o && o->contains("error")) {
            auto const& error = o->at("error");
            throw std::runtime_error("port " + std::to_string(port) + " is taken: " +
                                     (error.is_string() ? std::string(error.get_string()) : json::serialize(error)));
        }
        why = "unexpected ready line: " + *line;
    }
    throw std::runtime_error("velmorant-standin on port " + std::to_string(port) + " did not start: " + why);
}

json::object StandIn::cmd(std::string_view line) {
    if (!process_.writeLine(line))
        throw std::runtime_error("velmorant-standin no longer reads commands (sent " + std::string(line) + ")");
    // Event lines can come before the reply, so they are stored and skipped. The object returned
    // is the first non-event line after the command.
    for (;;) {
        auto reply = process_.readLine(10s);
        if (!reply)
            throw std::runtime_error("no reply from velmorant-standin to " + std::string(line) +
                                     "; stderr: " + process_.stderrText());
        boost::system::error_code ec;
        auto parsed = json::parse(*reply, ec);
        if (ec || !parsed.is_object())
            throw std::runtime_error("velmorant-standin printed a line that is not JSON: " + *reply);
        auto& o = parsed.get_object();
        if (o.contains("event")) {
            events_.push_back(std::move(o));
            continue;
        }
        return std::move(o);
    }
}

json::object StandIn::cmd(json::object const& command) { return cmd(json::serialize(command)); }

json::object StandIn::expectOk(json::object const& command) {
    auto reply = cmd(command);
    // operator[] inserts null for a missing key, so a reply without "ok" counts as a refusal.
    if (reply["ok"] != true)
        throw std::runtime_error("velmorant-standin refused " + json::serialize(command) + ": " +
                                 json::serialize(reply));
    return reply;
}

json::array StandIn::requests() { return expectOk({{"cmd", "requests"}}).at("requests").as_array(); }

void StandIn::clear() { expectOk({{"cmd", "clear"}}); }

std::size_t StandIn::push(std::string_view data) {
    return expectOk({{"cmd", "push"}, {"data", data}}).at("streams").to_number<std::size_t>();
}

// The reply is returned unchecked, so a test can look at a refusal itself.
json::object StandIn::restart(unsigned short port, int downMs) {
    return cmd({{"cmd", "restart"}, {"port", port}, {"downMs", downMs}});
}

void StandIn::stop() { expectOk({{"cmd", "stop"}}); }

json::object StandIn::start(unsigned short port) { return cmd({{"cmd", "start"}, {"port", port}}); }

// seen starts at the current event count, so only a bindFailed that arrives during this wait ends
// it early. Each stats round trip also collects any events printed meanwhile, and rounds repeat
// every 5 ms until the deadline.
bool StandIn::waitListening(unsigned short port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t seen = events_.size();
    for (;;) {
        auto stats = expectOk({{"cmd", "stats"}});
        if (stats["listening"] == port) return true;
        for (; seen < events_.size(); ++seen)
            if (events_[seen].at("event") == "bindFailed" && events_[seen].at("port") == port) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace velmorant::test
