// velmorant-bench: what the connector costs on top of talking to the app
// directly. It starts the stand-in app on the first candidate port and runs
// the same work twice, side by side: once with a direct keep-alive HTTP client
// (the floor) and once through the connector binary over its stdin/stdout.
// Every phase runs in several rounds, the two sides taking turns, and each
// figure is the median over the rounds with their range beside it.
//
//   velmorant-bench --connector PATH --standin PATH [--quick | --smoke]
//                   [--only startup,small,burst,big,huge,stream,notify,parallel,many]
//
// Prints a table (figure, direct, connector, ratio of the medians, target) and then one JSON
// line per figure. Progress goes to stderr. Linux only (/proc).
//
//   velmorant-bench --direct-once PORT
//
// is the direct client as a process of its own, for the start-up figure: it
// sends "initialize" to the app on PORT, prints the answer and exits.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "child.hpp"
#include "direct_client.hpp"
#include "messages.hpp"
#include "support/ports.hpp"
#include "support/standin.hpp"

namespace bench {
namespace {

namespace json = boost::json;

constexpr unsigned short firstPort = velmorant::test::firstCandidatePort;
constexpr unsigned short lastPort = velmorant::test::lastCandidatePort;
constexpr std::int64_t MiB = 1024 * 1024;

struct Plan {
    int rounds;      // every measured phase runs this often, direct and connector taking turns
    int smallWarmup;
    int small;       // sequential small round trips, per round
    int burst;       // small messages written without waiting, per round
    int big1Reps;    // per answer form, per round
    int big8Reps;
    std::int64_t hugeBytes;  // one answer of this size per form and round; 0: none
    int tickCount;   // notifications 1 ms apart, per round
    int notifyCount; // notifications back to back, per round
    int many;        // messages in the long run (once); 0: none
    int startupRuns; // per port
    int parallel;    // calls of the slow tool sent at once, per round
    int slowMs;      // how long each of them takes in the app
};

constexpr Plan fullPlan{7, 500, 2000, 2000, 5, 3, 64 * MiB, 200, 20000, 100000, 15, 16, 200};
constexpr Plan quickPlan{3, 200, 1000, 1000, 3, 2, 64 * MiB, 100, 10000, 20000, 5, 16, 200};
constexpr Plan smokePlan{2, 20, 150, 150, 1, 1, 0, 20, 200, 1000, 2, 16, 50};

// How long after its last large answer the connector's RSS is read again: by
// then it should have given the memory of those answers back.
constexpr unsigned settleMs = 1500;

// Each phase must end within this; otherwise SIGALRM ends the run (the
// children see their stdin close and exit).
void watchdog(unsigned seconds) { ::alarm(seconds); }

void note(const std::string& text) { std::cerr << "[bench] " << text << std::endl; }

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? NAN : sum / static_cast<double>(values.size());
}

// The stand-in's CLOCK_MONOTONIC send stamp in a tick notification.
std::optional<std::int64_t> sentNs(std::string_view message) {
    constexpr std::string_view key = R"("sentNs":)";
    const auto at = message.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const char* from = message.data() + at + key.size();
    if (std::from_chars(from, message.data() + message.size(), value).ec != std::errc()) return std::nullopt;
    return value;
}

// Other runs (the end-to-end tests of other builds, which hold the same lock
// only while they run) may leave a candidate port taken for a while, e.g. in
// TIME_WAIT; wait for them. The port the stand-in listens on is left out.
void awaitFreePorts(unsigned short ours = 0) {
    for (int waited = 0;; ++waited) {
        std::string why;
        if (velmorant::test::portsFree(&why, ours)) return;
        if (waited == 0) note("waiting for the candidate ports to be free (" + why + ")");
        if (waited >= 300) throw std::runtime_error("the candidate ports stayed taken for 5 minutes");
        ::sleep(1);
    }
}

// ---- the stand-in app ----

class App {
public:
    App(const std::string& path, unsigned short port) : app_(port, {}, path) {}

    json::object cmd(const json::object& command) {
        auto reply = app_.cmd(command);
        if (reply["ok"] != true)
            throw std::runtime_error("stand-in refused " + json::serialize(command) + ": " + json::serialize(reply));
        return reply;
    }

    void mode(const char* name) { cmd({{"cmd", "mode"}, {"mode", name}}); }
    std::int64_t connections() { return cmd({{"cmd", "stats"}}).at("connections").to_number<std::int64_t>(); }
    void clear() { app_.clear(); }
    void moveTo(unsigned short port) {
        cmd({{"cmd", "restart"}, {"port", port}, {"downMs", 0}});
        if (!app_.waitListening(port)) throw std::runtime_error("the stand-in did not listen on " + std::to_string(port));
    }

private:
    velmorant::test::StandIn app_;
};

// ---- the connector ----

class Connector {
public:
    explicit Connector(const std::string& path) : child_(path, ChildOptions{}) {
        child_.out().reserve(20 * MiB);
    }

    // Writes a message and reads lines until the answer to `id`; every other
    // line goes to onOther.
    std::pair<std::string_view, std::int64_t> exchange(
        const std::string& line, std::int64_t id,
        const std::function<void(std::string_view, std::int64_t)>& onOther = {}) {
        child_.write(line);
        const std::string prefix = msg::answerPrefix(id);
        for (;;) {
            auto [answer, when] = child_.out().next();
            if (answer.starts_with(prefix)) return {answer, when};
            if (onOther) onOther(answer, when);
        }
    }

    void openSession() {
        exchange(msg::initialize + "\n", 0);
        child_.writeLine(msg::initialized);
    }

    Child& child() { return child_; }

private:
    Child child_;
};

// ---- figures ----

// One figure: a value per round (or per run) for each side. The table shows
// the median and the range over the rounds; the target is judged on the
// medians.
struct Figure {
    std::string name;   // for the JSON line
    std::string label;  // for the table
    std::string unit;
    int precision = 1;
    std::vector<double> direct;
    std::vector<double> connector;
    std::string target;  // empty: none
    std::function<bool(double direct, double connector)> check;
};

std::optional<double> middle(const std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    return median(values);
}

std::optional<bool> met(const Figure& f) {
    if (!f.check || f.connector.empty()) return std::nullopt;
    return f.check(f.direct.empty() ? NAN : median(f.direct), median(f.connector));
}

std::string number(std::optional<double> value, int precision) {
    if (!value || std::isnan(*value)) return "-";
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(precision);
    out << *value;
    return out.str();
}

// "median (min..max)", or just the value when there is one.
std::string summary(const std::vector<double>& values, int precision) {
    if (values.empty()) return "-";
    std::string text = number(median(values), precision);
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    if (values.size() > 1) text += " (" + number(*lo, precision) + ".." + number(*hi, precision) + ")";
    return text;
}

std::optional<double> ratio(const Figure& f) {
    const auto d = middle(f.direct), c = middle(f.connector);
    if (!d || !c || *d <= 0) return std::nullopt;
    return *c / *d;
}

void printTable(const std::vector<Figure>& figures) {
    std::vector<std::vector<std::string>> rows{
        {"figure", "direct: median (min..max)", "connector: median (min..max)", "ratio", "target"}};
    for (const auto& f : figures) {
        std::string target = f.target;
        if (auto ok = met(f)) target += *ok ? "  (met)" : "  (MISSED)";
        rows.push_back({f.label + " [" + f.unit + "]", summary(f.direct, f.precision),
                        summary(f.connector, f.precision), number(ratio(f), 2), target});
    }
    std::vector<std::size_t> width(5, 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            const auto& cell = rows[r][i];
            const std::string pad(width[i] - cell.size(), ' ');
            line += (i == 0 || i == 4) ? cell + pad : pad + cell;
            if (i + 1 < rows[r].size()) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::cout << line << "\n";
        if (r == 0) std::cout << std::string(line.size(), '-') << "\n";
    }
}

void printJson(const std::vector<Figure>& figures) {
    for (const auto& f : figures) {
        json::object line;
        line["figure"] = f.name;
        auto side = [&](const char* name, const std::vector<double>& values) {
            if (values.empty()) {
                line[name] = nullptr;
                return;
            }
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            line[name] = median(values);
            line[std::string(name) + "_min"] = *lo;
            line[std::string(name) + "_max"] = *hi;
        };
        side("direct", f.direct);
        side("connector", f.connector);
        line["samples"] = f.connector.size();
        line["unit"] = f.unit;
        if (auto ok = met(f)) line["met"] = *ok;
        std::cout << json::serialize(line) << "\n";
    }
}

class Bench {
public:
    Bench(std::string connector, std::string standin, std::string self, Plan plan, std::string only)
        : connectorPath_(std::move(connector)), standinPath_(std::move(standin)), selfPath_(std::move(self)),
          plan_(plan), only_(std::move(only)) {}

    std::vector<Figure> run() {
        // Another run may take the port between the check and the bind.
        for (int attempt = 1;; ++attempt) {
            awaitFreePorts();
            watchdog(60);
            try {
                app_ = std::make_unique<App>(standinPath_, firstPort);
                break;
            } catch (const std::exception& e) {
                if (attempt == 20) throw;
                note(std::string(e.what()) + "; trying again");
                ::sleep(1);
            }
        }
        app_->mode("json");

        if (wanted("startup")) startup();

        watchdog(60);
        note("opening a session with each client");
        direct_ = std::make_unique<DirectClient>(firstPort);
        direct_->openSession();
        connector_ = std::make_unique<Connector>(connectorPath_);
        connector_->openSession();
        // A round trip makes sure "notifications/initialized" has gone out and
        // the connector's own event stream is open before it counts as idle.
        connector_->exchange(msg::echo(1) + "\n", 1);
        ::usleep(200 * 1000);
        const auto pid = connector_->child().pid();
        const auto idle = procMemory(pid);
        idleKb_ = idle.currentKb;
        value("rss_idle_peak", "peak RSS of the connector, idle", "kB", 0, std::nullopt, double(idle.peakKb));
        target("rss_idle_peak", "< 5 MB", [](double, double c) { return c * 1024 < 5'000'000; });

        // Every phase runs once per round, and within a phase the direct
        // client and the connector take turns going first: a slow spell of the
        // machine then shows in the spread instead of in one side's figure.
        const auto connsBefore = app_->connections();
        for (int round = 0; round < plan_.rounds; ++round) {
            note("round " + std::to_string(round + 1) + " of " + std::to_string(plan_.rounds));
            const bool directFirst = round % 2 == 0;
            if (wanted("small")) smallRoundTrips(directFirst);
            if (wanted("burst")) burst(directFirst);
            if (wanted("big")) bigAnswers(directFirst);
            if (wanted("stream")) streamDelay(directFirst);
            if (wanted("notify")) notifications(directFirst);
        }
        // The 64 MiB answers come in rounds of their own, after the others,
        // so that what they leave behind cannot show in the smaller figures.
        if (wanted("huge") && plan_.hugeBytes > 0) {
            for (int round = 0; round < plan_.rounds; ++round) {
                note("64 MiB answers, round " + std::to_string(round + 1) + " of " + std::to_string(plan_.rounds));
                hugeAnswers(round % 2 == 0);
            }
            // One more round trip: the connector has let go of the last big
            // answer by the time it answers the next message.
            const auto id = nextId_++;
            connector_->exchange(msg::echo(id) + "\n", id);
            const auto after = procMemory(connector_->child().pid());
            value("rss_after_huge", "RSS of the connector, after the " + std::to_string(plan_.hugeBytes / MiB) +
                  " MiB answers", "kB", 0, std::nullopt, double(after.currentKb));
            settledRss("rss_settled_huge", std::to_string(plan_.hugeBytes / MiB) + " MiB answers");
        }
        // The direct client keeps its one connection; so must the connector
        // (its POSTs and its own event stream stay on theirs).
        value("new_connections", "new TCP connections during all rounds (both clients)", "count", 0, std::nullopt,
              double(app_->connections() - connsBefore));
        target("new_connections", "0", [](double, double c) { return c == 0; });
        // Calls in flight at once open connections of their own, so they come
        // after that count, in rounds of their own.
        if (wanted("parallel") && plan_.parallel > 0) {
            for (int round = 0; round < plan_.rounds; ++round) {
                note(std::to_string(plan_.parallel) + " calls at once, round " + std::to_string(round + 1) + " of " +
                     std::to_string(plan_.rounds));
                parallelCalls(round % 2 == 0);
            }
        }
        if (wanted("many") && plan_.many > 0) many();

        watchdog(30);
        connector_.reset();
        parallelClients_.clear();
        direct_.reset();
        app_.reset();
        ::alarm(0);
        return figures_;
    }

private:
    Figure& figure(const std::string& name, const std::string& label, const std::string& unit, int precision) {
        for (auto& f : figures_)
            if (f.name == name) return f;
        figures_.push_back(Figure{name, label, unit, precision, {}, {}, "", {}});
        return figures_.back();
    }
    void value(const std::string& name, const std::string& label, const std::string& unit, int precision,
               std::optional<double> direct, std::optional<double> connector) {
        auto& f = figure(name, label, unit, precision);
        if (direct) f.direct.push_back(*direct);
        if (connector) f.connector.push_back(*connector);
    }
    void target(const std::string& name, std::string text, std::function<bool(double, double)> check) {
        for (auto& f : figures_)
            if (f.name == name) f.target = std::move(text), f.check = std::move(check);
    }
    // The connector's RSS a while after its last large answer, against its
    // RSS when idle.
    void settledRss(const std::string& name, const std::string& what) {
        ::usleep(settleMs * 1000);
        const auto now = procMemory(connector_->child().pid());
        value(name, "RSS of the connector, " + number(settleMs / 1000.0, 1) + " s after the " + what, "kB", 0,
              std::nullopt, double(now.currentKb));
        const double limitKb = double(idleKb_) + 1024;
        target(name, "<= idle + 1 MiB = " + number(limitKb, 0) + " kB", [limitKb](double, double c) { return c <= limitKb; });
    }
    bool wanted(const std::string& phase) const {
        return only_.empty() || ("," + only_ + ",").find("," + phase + ",") != std::string::npos;
    }
    // Runs both sides in the order of this round.
    static void inTurn(bool directFirst, const std::function<void()>& direct, const std::function<void()>& connector) {
        if (directFirst) {
            direct();
            connector();
        } else {
            connector();
            direct();
        }
    }

    // ---- start-up: process start to the answer of the first message ----

    double startupDirectOnce(unsigned short port) {
        const auto start = monotonicNs();
        Child child(selfPath_, ChildOptions{{"--direct-once", std::to_string(port)}, {}, false});
        auto [line, when] = child.out().next(10000);
        if (line.find(R"("result")") == std::string_view::npos)
            throw std::runtime_error("the direct client got no answer: " + std::string(line));
        const double ms = double(when - start) / 1e6;
        child.closeStdin();
        child.wait(10000);
        return ms;
    }

    // Nothing when the connector found another app on the way (another run
    // took a candidate port meanwhile).
    std::optional<double> startupConnector(unsigned short port) {
        const auto start = monotonicNs();
        Child child(connectorPath_, ChildOptions{});
        child.writeLine(msg::initialize);
        auto [line, when] = child.out().next(10000);
        const double ms = double(when - start) / 1e6;
        const bool answered = line.find(R"("result")") != std::string_view::npos;
        const std::string answer(line);
        child.closeStdin();
        if (!child.wait(10000)) throw std::runtime_error("the connector did not exit at the end of its input");
        const std::string connected = "Connected to Velmorant on port " + std::to_string(port);
        bool found = false;
        for (const auto& l : child.stderrLines()) found = found || l.find(connected) != std::string::npos;
        if (!found) return std::nullopt;
        if (!answered) throw std::runtime_error("the connector gave no answer: " + answer);
        return ms;
    }

    double startupConnectorAlone(unsigned short port) {
        for (int attempt = 1;; ++attempt) {
            awaitFreePorts(port);
            if (auto ms = startupConnector(port)) return *ms;
            if (attempt == 20) throw std::runtime_error("the connector kept finding another app before port " +
                                                        std::to_string(port));
            note("the connector found another app on a candidate port; measuring again");
        }
    }

    // Each run is a sample here: the spread is over single starts.
    void startupOn(unsigned short port, const std::string& name, const std::string& label) {
        watchdog(900);  // may wait for the ports
        note("start-up with the app on port " + std::to_string(port));
        startupDirectOnce(port);  // page cache and the like
        startupConnectorAlone(port);
        for (int i = 0; i < plan_.startupRuns; ++i) {
            const double d = startupDirectOnce(port);
            value(name, label, "ms", 2, d, startupConnectorAlone(port));
        }
    }

    void startup() {
        startupOn(firstPort, "startup_first_port", "start-up to first answer, app on first port");
        target("startup_first_port", "< direct + 10 ms", [](double d, double c) { return c < d + 10; });
        app_->moveTo(lastPort);
        startupOn(lastPort, "startup_last_port", "start-up to first answer, app on last port");
        app_->moveTo(firstPort);
    }

    // ---- small round trips ----

    void smallRoundTrips(bool directFirst) {
        watchdog(300);
        app_->mode("json");
        std::vector<std::string> lines;
        for (int i = 0; i < plan_.smallWarmup + plan_.small; ++i) lines.push_back(msg::echo(nextId_ + i));
        const std::int64_t firstId = nextId_;
        nextId_ += static_cast<std::int64_t>(lines.size());
        const double n = plan_.small;

        std::vector<double> direct, relayed;
        std::int64_t directCpu = 0, directWall = 0, relayCpu = 0, relayWall = 0;
        auto runDirect = [&] {
            auto check = [&](std::int64_t id) {
                return [prefix = msg::answerPrefix(id)](std::string_view answer, std::int64_t) {
                    if (!answer.starts_with(prefix)) throw std::runtime_error("wrong answer: " + std::string(answer));
                };
            };
            for (int i = 0; i < plan_.smallWarmup; ++i) direct_->post(lines[i], check(firstId + i));
            const auto cpu = threadCpuNs();
            const auto wall = monotonicNs();
            for (int i = plan_.smallWarmup; i < int(lines.size()); ++i) {
                const auto onAnswer = check(firstId + i);
                const auto start = monotonicNs();
                std::int64_t answered = 0;
                direct_->post(lines[i], [&](std::string_view answer, std::int64_t when) {
                    onAnswer(answer, when);
                    answered = when;
                });
                direct.push_back(double(answered - start) / 1e3);
            }
            directWall = monotonicNs() - wall;
            directCpu = threadCpuNs() - cpu;
        };
        auto runConnector = [&] {
            for (int i = 0; i < plan_.smallWarmup; ++i) connector_->exchange(lines[i] + "\n", firstId + i);
            std::vector<std::string> input;
            for (int i = plan_.smallWarmup; i < int(lines.size()); ++i) input.push_back(lines[i] + "\n");
            const auto pid = connector_->child().pid();
            const auto cpu = procCpuNs(pid);
            const auto wall = monotonicNs();
            for (int i = 0; i < int(input.size()); ++i) {
                const auto start = monotonicNs();
                auto [answer, when] = connector_->exchange(input[i], firstId + plan_.smallWarmup + i);
                (void)answer;
                relayed.push_back(double(when - start) / 1e3);
            }
            relayWall = monotonicNs() - wall;
            relayCpu = procCpuNs(pid) - cpu;
        };
        inTurn(directFirst, runDirect, runConnector);
        app_->clear();

        value("small_rtt_p50", "small round trip p50", "us", 1, percentile(direct, 0.5), percentile(relayed, 0.5));
        target("small_rtt_p50", "<= direct + 20 us", [](double d, double c) { return c <= d + 20; });
        value("small_rtt_p90", "small round trip p90", "us", 1, percentile(direct, 0.9), percentile(relayed, 0.9));
        value("small_rtt_p99", "small round trip p99", "us", 1, percentile(direct, 0.99), percentile(relayed, 0.99));
        value("small_msgs_per_s", "small messages per second, one at a time", "msg/s", 0,
              n / (double(directWall) / 1e9), n / (double(relayWall) / 1e9));
        value("cpu_per_1000_small", "CPU per 1,000 small messages (client thread / connector)", "ms", 2,
              double(directCpu) / 1e6 / (n / 1000), double(relayCpu) / 1e6 / (n / 1000));
        target("cpu_per_1000_small", "<= 30 ms", [](double, double c) { return c <= 30; });
    }

    // ---- messages written without waiting ----

    void burst(bool directFirst) {
        watchdog(300);
        app_->mode("json");
        const std::int64_t firstId = nextId_;
        nextId_ += plan_.burst;
        double directRate = 0, relayRate = 0;
        auto runDirect = [&] {
            std::string wire;
            for (int i = 0; i < plan_.burst; ++i) wire += direct_->request(msg::echo(firstId + i));
            const auto start = monotonicNs();
            direct_->pipeline(wire, static_cast<std::size_t>(plan_.burst));
            directRate = plan_.burst / (double(monotonicNs() - start) / 1e9);
        };
        auto runConnector = [&] {
            std::string input;
            for (int i = 0; i < plan_.burst; ++i) input += msg::echo(firstId + i) + "\n";
            const auto start = monotonicNs();
            relayAll(input, firstId, plan_.burst);
            relayRate = plan_.burst / (double(monotonicNs() - start) / 1e9);
        };
        inTurn(directFirst, runDirect, runConnector);
        app_->clear();
        value("burst_msgs_per_s", "small messages per second, written without waiting", "msg/s", 0, directRate,
              relayRate);
    }

    // Writes `input` (count messages from firstId on) to the connector on a
    // thread of its own while reading and checking the answers: each id once,
    // in any order (the requests go out side by side).
    void relayAll(const std::string& input, std::int64_t firstId, int count) {
        auto& child = connector_->child();
        std::thread writer([&] { child.write(input); });
        try {
            std::vector<bool> seen(static_cast<std::size_t>(count), false);
            for (int i = 0; i < count; ++i) {
                auto [answer, when] = child.out().next();
                (void)when;
                const auto prefix = msg::answerPrefix(0);
                const auto idStart = prefix.size() - 2;  // where the id's digits begin
                const auto idEnd = answer.find(',', idStart);
                std::int64_t id = -1;
                if (answer.starts_with(prefix.substr(0, idStart)) && idEnd != std::string_view::npos) {
                    try {
                        id = std::stoll(std::string(answer.substr(idStart, idEnd - idStart)));
                    } catch (const std::exception&) {
                    }
                }
                const auto index = id - firstId;
                if (index < 0 || index >= count || seen[static_cast<std::size_t>(index)])
                    throw std::runtime_error("wrong answer in the burst: " + std::string(answer.substr(0, 200)));
                seen[static_cast<std::size_t>(index)] = true;
            }
        } catch (...) {
            writer.detach();  // the run ends; the child's end closes its stdin
            throw;
        }
        writer.join();
    }

    // ---- large answers ----

    struct Timed {
        double ms = 0;         // message written to answer read
        double firstMs = 0;    // message written to the answer's first byte read
    };

    Timed bigDirect(std::int64_t size) {
        const auto id = nextId_++;
        const auto line = msg::big(id, size);
        std::size_t got = 0;
        const auto start = monotonicNs();
        std::int64_t done = 0;
        direct_->post(line, [&](std::string_view answer, std::int64_t when) {
            got = answer.size();
            done = when;
        });
        if (got < std::size_t(size)) throw std::runtime_error("short answer from the app");
        return {double(done - start) / 1e6, double(direct_->firstBodyNs() - start) / 1e6};
    }

    Timed bigConnector(std::int64_t size) {
        const auto id = nextId_++;
        const auto line = msg::big(id, size) + "\n";
        auto& out = connector_->child().out();
        out.armFirstRead();
        const auto start = monotonicNs();
        auto [answer, when] = connector_->exchange(line, id);
        if (answer.size() < std::size_t(size)) throw std::runtime_error("short answer from the connector");
        return {double(when - start) / 1e6, double(out.firstReadNs() - start) / 1e6};
    }

    static std::string formName(const std::string& mode) { return mode == "json" ? "JSON body" : "event-stream line"; }

    void bigAnswers(bool directFirst) {
        for (const std::string mode : {"json", "sse"}) {
            app_->mode(mode.c_str());
            for (const std::int64_t size : {1 * MiB, 8 * MiB}) {
                watchdog(300);
                const int reps = size == MiB ? plan_.big1Reps : plan_.big8Reps;
                const std::string tag = mode + "_" + std::to_string(size / MiB) + "mib";
                const std::string label = std::to_string(size / MiB) + " MiB answer as " + formName(mode);
                std::vector<double> direct, relayed;
                const auto pid = connector_->child().pid();
                long peakKb = 0;
                double directCpuMs = 0, relayCpuMs = 0;
                auto runDirect = [&] {
                    std::int64_t cpu = 0;
                    for (int i = 0; i <= reps; ++i) {  // the first one warms up
                        if (i == 1) cpu = threadCpuNs();
                        const auto t = bigDirect(size);
                        if (i > 0) direct.push_back(t.ms);
                    }
                    directCpuMs = double(threadCpuNs() - cpu) / 1e6 / reps;
                };
                auto runConnector = [&] {
                    bigConnector(size);
                    resetPeakMemory(pid);
                    const auto cpu = procCpuNs(pid);
                    for (int i = 0; i < reps; ++i) relayed.push_back(bigConnector(size).ms);
                    relayCpuMs = double(procCpuNs(pid) - cpu) / 1e6 / reps;
                    peakKb = procMemory(pid).peakKb;
                };
                inTurn(directFirst, runDirect, runConnector);
                app_->clear();
                value(tag + "_ms", label, "ms", 2, mean(direct), mean(relayed));
                value(tag + "_cpu_ms", label + ", CPU each (client thread / connector)", "ms", 2, directCpuMs,
                      relayCpuMs);
                if (size == 8 * MiB) {
                    target(tag + "_ms", "<= 1.2 x direct", [](double d, double c) { return c <= 1.2 * d; });
                    peak(tag, label, size, peakKb);
                }
            }
        }
        app_->mode("json");
        // What the connector keeps of those answers: once it has answered the
        // next message, and a while later.
        const auto id = nextId_++;
        connector_->exchange(msg::echo(id) + "\n", id);
        value("rss_after_big", "RSS of the connector, after the 1 and 8 MiB answers", "kB", 0, std::nullopt,
              double(procMemory(connector_->child().pid()).currentKb));
        settledRss("rss_settled_big", "1 and 8 MiB answers");
    }

    void peak(const std::string& tag, const std::string& label, std::int64_t size, long peakKb) {
        value(tag + "_peak_rss", "peak RSS of the connector, " + label, "kB", 0, std::nullopt, double(peakKb));
        const double limitKb = (1.1 * double(size) + 8.0 * MiB) / 1024;
        target(tag + "_peak_rss", "<= 1.1 x answer + 8 MiB = " + number(limitKb, 0) + " kB",
               [limitKb](double, double c) { return c <= limitKb; });
    }

    // One answer of plan_.hugeBytes per form: time, time to first byte, and
    // the connector's peak RSS while it passes the answer on.
    void hugeAnswers(bool directFirst) {
        const auto size = plan_.hugeBytes;
        connector_->child().out().reserve(std::size_t(size) + 4 * MiB);
        for (const std::string mode : {"json", "sse"}) {
            watchdog(300);
            app_->mode(mode.c_str());
            const std::string tag = mode + "_" + std::to_string(size / MiB) + "mib";
            const std::string label = std::to_string(size / MiB) + " MiB answer as " + formName(mode);
            const auto pid = connector_->child().pid();
            Timed direct, relayed;
            long peakKb = 0;
            auto runDirect = [&] { direct = bigDirect(size); };
            auto runConnector = [&] {
                resetPeakMemory(pid);
                relayed = bigConnector(size);
                peakKb = procMemory(pid).peakKb;
            };
            inTurn(directFirst, runDirect, runConnector);
            app_->clear();
            value(tag + "_ms", label, "ms", 1, direct.ms, relayed.ms);
            target(tag + "_ms", "<= 1.2 x direct", [](double d, double c) { return c <= 1.2 * d; });
            value(tag + "_first_byte_ms", label + ", time to first byte", "ms", 1, direct.firstMs, relayed.firstMs);
            peak(tag, label, size, peakKb);
        }
        app_->mode("json");
    }

    // ---- event-stream lines: app sends, client reads ----

    void streamDelay(bool directFirst) {
        watchdog(120);
        app_->mode("sse");
        std::vector<double> direct, relayed;
        auto collect = [](std::vector<double>& into) {
            return [&into](std::string_view message, std::int64_t when) {
                if (auto sent = sentNs(message)) into.push_back(double(when - *sent) / 1e3);
            };
        };
        auto runDirect = [&] {
            direct_->post(msg::tick(nextId_++, plan_.tickCount, 1), collect(direct));
            if (direct.size() != std::size_t(plan_.tickCount))
                throw std::runtime_error("the direct client missed notifications");
        };
        auto runConnector = [&] {
            const auto id = nextId_++;
            connector_->exchange(msg::tick(id, plan_.tickCount, 1) + "\n", id, collect(relayed));
            if (relayed.size() != std::size_t(plan_.tickCount))
                throw std::runtime_error("the connector missed notifications");
        };
        inTurn(directFirst, runDirect, runConnector);
        app_->clear();
        app_->mode("json");
        value("stream_delay_p50", "event-stream line 1 ms apart, app send to client read, p50", "us", 1,
              percentile(direct, 0.5), percentile(relayed, 0.5));
        value("stream_delay_max", "event-stream line 1 ms apart, app send to client read, max", "us", 1,
              *std::max_element(direct.begin(), direct.end()), *std::max_element(relayed.begin(), relayed.end()));
        target("stream_delay_max", "<= 1000 us", [](double, double c) { return c <= 1000; });
    }

    // ---- notifications back to back ----

    // Checks that `message` is tick number `expected`, whole: a JSON object
    // that parses, with that tick in it.
    static void checkTick(std::string_view message, std::int64_t expected) {
        boost::system::error_code ec;
        const auto value = json::parse(message, ec);
        const auto* data = ec ? nullptr : value.is_object() ? value.as_object().if_contains("params") : nullptr;
        if (data && data->is_object()) data = data->as_object().if_contains("data");
        const auto* tick = data && data->is_object() ? data->as_object().if_contains("tick") : nullptr;
        if (!tick || !tick->is_int64() || tick->as_int64() != expected)
            throw std::runtime_error("notification " + std::to_string(expected) + " is not whole or out of order: " +
                                     std::string(message.substr(0, 200)));
    }

    // The app sends notifyCount notifications as fast as it can write them,
    // then the result: CPU per notification (the direct client's thread; the
    // connector's process), every line whole and in order.
    void notifications(bool directFirst) {
        watchdog(300);
        app_->mode("sse");
        const std::int64_t count = plan_.notifyCount;
        double directUs = 0, relayUs = 0, directMs = 0, relayMs = 0;
        auto runDirect = [&] {
            std::int64_t seen = 0;
            const auto cpu = threadCpuNs();
            const auto wall = monotonicNs();
            direct_->post(msg::tick(nextId_++, count, 0), [&](std::string_view message, std::int64_t) {
                if (seen < count) checkTick(message, ++seen);
            });
            directMs = double(monotonicNs() - wall) / 1e6;
            directUs = double(threadCpuNs() - cpu) / 1e3 / double(count);
            if (seen != count) throw std::runtime_error("the direct client missed notifications");
        };
        auto runConnector = [&] {
            std::int64_t seen = 0;
            const auto id = nextId_++;
            const auto pid = connector_->child().pid();
            const auto cpu = procCpuNs(pid);
            const auto wall = monotonicNs();
            connector_->exchange(msg::tick(id, count, 0) + "\n", id,
                                 [&](std::string_view message, std::int64_t) { checkTick(message, ++seen); });
            relayMs = double(monotonicNs() - wall) / 1e6;
            relayUs = double(procCpuNs(pid) - cpu) / 1e3 / double(count);
            if (seen != count) throw std::runtime_error("the connector missed notifications");
        };
        inTurn(directFirst, runDirect, runConnector);
        app_->clear();
        app_->mode("json");
        value("notify_cpu_us", "CPU per notification back to back (client thread / connector)", "us", 2, directUs,
              relayUs);
        target("notify_cpu_us", "<= 2 us", [](double, double c) { return c <= 2; });
        value("notify_ms", std::to_string(count) + " notifications back to back, request to result", "ms", 1,
              directMs, relayMs);
    }

    // ---- calls in flight at once ----

    // plan_.parallel calls of the slow tool, sent at once: by the direct
    // client as concurrent requests on as many kept-alive connections (a
    // thread each), through the connector as lines written in one go. Time
    // to the last answer, CPU (the benchmark's process / the connector), and
    // the TCP connections each side opened for them. The first time, an
    // unmeasured run lets both sides open the connections they keep.
    void parallelCalls(bool directFirst) {
        watchdog(120);
        app_->mode("json");
        const int count = plan_.parallel;
        if (parallelClients_.empty()) {
            for (int i = 0; i < count; ++i) {
                parallelClients_.push_back(std::make_unique<DirectClient>(firstPort));
                parallelClients_.back()->joinSession(direct_->session());
            }
            parallelDirect();
            parallelConnector();
        }
        const auto pid = connector_->child().pid();
        double directMs = 0, relayMs = 0, directCpuMs = 0, relayCpuMs = 0, directConns = 0, relayConns = 0;
        auto runDirect = [&] {
            const auto conns = app_->connections();
            const auto cpu = procCpuNs(::getpid());
            directMs = parallelDirect();
            directCpuMs = double(procCpuNs(::getpid()) - cpu) / 1e6;
            directConns = double(app_->connections() - conns);
        };
        auto runConnector = [&] {
            const auto conns = app_->connections();
            const auto cpu = procCpuNs(pid);
            relayMs = parallelConnector();
            relayCpuMs = double(procCpuNs(pid) - cpu) / 1e6;
            relayConns = double(app_->connections() - conns);
        };
        inTurn(directFirst, runDirect, runConnector);
        app_->clear();
        const std::string calls = std::to_string(count) + " calls of " + std::to_string(plan_.slowMs) + " ms at once";
        value("parallel_ms", calls + ", to the last answer", "ms", 1, directMs, relayMs);
        target("parallel_ms", "<= 1.1 x direct", [](double d, double c) { return c <= 1.1 * d; });
        value("parallel_cpu_ms", calls + ", CPU (benchmark process / connector)", "ms", 2, directCpuMs, relayCpuMs);
        value("parallel_connections", calls + ", new TCP connections", "count", 0, directConns, relayConns);
    }

    // The direct side of parallelCalls: milliseconds to the last answer.
    double parallelDirect() {
        const auto firstId = nextId_;
        nextId_ += std::int64_t(parallelClients_.size());
        std::vector<std::thread> calls;
        std::vector<int> answered(parallelClients_.size(), 0);
        const auto start = monotonicNs();
        for (std::size_t i = 0; i < parallelClients_.size(); ++i) {
            calls.emplace_back([&, i] {
                const auto id = firstId + std::int64_t(i);
                const auto prefix = msg::answerPrefix(id);
                try {
                    parallelClients_[i]->post(msg::slow(id, plan_.slowMs), [&](std::string_view answer, std::int64_t) {
                        answered[i] = answer.starts_with(prefix) ? 1 : 0;
                    });
                } catch (const std::exception& e) {
                    note(std::string("a call at once failed: ") + e.what());
                }
            });
        }
        for (auto& call : calls) call.join();
        const double ms = double(monotonicNs() - start) / 1e6;
        if (std::count(answered.begin(), answered.end(), 1) != std::ptrdiff_t(answered.size()))
            throw std::runtime_error("the direct client missed answers to calls at once");
        return ms;
    }

    // The connector's side: all the lines in one write, then every answer,
    // in whatever order they come.
    double parallelConnector() {
        const int count = plan_.parallel;
        const auto firstId = nextId_;
        nextId_ += count;
        std::string input;
        std::vector<std::string> prefixes;
        for (int i = 0; i < count; ++i) {
            input += msg::slow(firstId + i, plan_.slowMs) + "\n";
            prefixes.push_back(msg::answerPrefix(firstId + i));
        }
        std::vector<bool> answered(std::size_t(count), false);
        auto& child = connector_->child();
        const auto start = monotonicNs();
        child.write(input);
        std::int64_t last = start;
        for (int left = count; left > 0;) {
            auto [line, when] = child.out().next();
            for (int i = 0; i < count; ++i) {
                if (answered[std::size_t(i)] || !line.starts_with(prefixes[std::size_t(i)])) continue;
                answered[std::size_t(i)] = true;
                --left;
                last = when;
                break;
            }
        }
        return double(last - start) / 1e6;
    }

    // ---- a long run: memory and descriptors stay flat ----

    void many() {
        watchdog(900);
        app_->mode("json");
        const int chunks = 10;
        const int perChunk = plan_.many / chunks;
        note(std::to_string(plan_.many) + " messages through the connector, written without waiting");
        const auto pid = connector_->child().pid();
        ProcMemory first{};
        int firstFds = 0;
        for (int c = 0; c < chunks; ++c) {
            const std::int64_t firstId = nextId_;
            nextId_ += perChunk;
            std::string input;
            for (int i = 0; i < perChunk; ++i) input += msg::echo(firstId + i) + "\n";
            relayAll(input, firstId, perChunk);
            app_->clear();
            if (c == 0) {
                first = procMemory(pid);
                firstFds = openDescriptors(pid);
            }
        }
        const auto last = procMemory(pid);
        const int lastFds = openDescriptors(pid);
        const std::string after = std::to_string(perChunk) + " / " + std::to_string(perChunk * chunks);
        value("many_rss_first", "RSS of the connector after " + std::to_string(perChunk) + " messages", "kB", 0,
              std::nullopt, double(first.currentKb));
        value("many_rss_last", "RSS of the connector after " + std::to_string(perChunk * chunks) + " messages", "kB",
              0, std::nullopt, double(last.currentKb));
        const double firstKb = double(first.currentKb);
        target("many_rss_last", "<= the first + 256 kB", [firstKb](double, double c) { return c <= firstKb + 256; });
        value("many_fds_first", "open descriptors of the connector after " + std::to_string(perChunk) + " messages",
              "count", 0, std::nullopt, double(firstFds));
        value("many_fds_last",
              "open descriptors of the connector after " + std::to_string(perChunk * chunks) + " messages", "count",
              0, std::nullopt, double(lastFds));
        target("many_fds_last", "== the first", [firstFds](double, double c) { return c == firstFds; });
    }

    std::string connectorPath_, standinPath_, selfPath_;
    Plan plan_;
    std::string only_;  // comma-separated phases; empty: all
    std::unique_ptr<App> app_;
    std::unique_ptr<DirectClient> direct_;
    std::unique_ptr<Connector> connector_;
    std::vector<std::unique_ptr<DirectClient>> parallelClients_;  // for calls at once; kept between rounds
    long idleKb_ = 0;  // the connector's RSS when idle
    std::vector<Figure> figures_;
    std::int64_t nextId_ = 100;
};

std::string selfPath() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) throw std::runtime_error("cannot find my own path");
    return std::string(buffer, static_cast<std::size_t>(n));
}

int directOnce(const std::string& portText) {
    DirectClient client(static_cast<unsigned short>(std::stoi(portText)));
    std::string answer = client.postText(msg::initialize);
    answer += "\n";
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return 0;
}

// The first three fields of /proc/loadavg: how busy the machine was.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

[[noreturn]] void usage() {
    std::cerr << "usage: velmorant-bench --connector PATH --standin PATH [--quick | --smoke]\n"
                 "                       [--only startup,small,burst,big,huge,stream,notify,parallel,many]\n"
                 "       velmorant-bench --direct-once PORT\n";
    std::exit(2);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    try {
        std::string connector, standin, only;
        Plan plan = fullPlan;
        std::string planName = "full";
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) usage();
                return argv[++i];
            };
            if (arg == "--direct-once") return directOnce(value());
            if (arg == "--connector") connector = value();
            else if (arg == "--standin") standin = value();
            else if (arg == "--quick") plan = quickPlan, planName = "quick";
            else if (arg == "--smoke") plan = smokePlan, planName = "smoke";
            else if (arg == "--only") only = value();
            else usage();
        }
        if (connector.empty() || standin.empty()) usage();
        // The candidate ports are the whole machine's: hold the lock every
        // other user of them holds (see tests/support/port_lock_main.cpp).
        const int lock = ::open(velmorant::test::candidatePortsLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            std::perror(velmorant::test::candidatePortsLock);
            return 1;
        }
        std::cout << "velmorant-bench: " << planName << " run, " << std::thread::hardware_concurrency()
                  << " cores, load average " << loadAverage() << " at the start" << std::endl;
        Bench bench(connector, standin, selfPath(), plan, only);
        const auto figures = bench.run();
        std::cout << "load average " << loadAverage() << " at the end\n\n";
        printTable(figures);
        std::cout << "\n";
        printJson(figures);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "[bench] failed: " << e.what() << std::endl;
        return 1;
    }
}
