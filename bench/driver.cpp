// velmorant-bench: what the connector costs on top of talking to the app
// directly. It starts the stand-in app on the first candidate port and runs
// the same work twice, side by side: once with a direct keep-alive HTTP client
// (the floor) and once through the connector binary over its stdin/stdout.
//
//   velmorant-bench --connector PATH --standin PATH [--quick | --smoke]
//                   [--only startup,small,burst,big,stream]
//
// Prints a table (figure, direct, connector, ratio, target) and then one JSON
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
    int smallWarmup;
    int small;       // sequential small round trips
    int burst;       // small messages written without waiting
    int big1Reps;    // per answer form
    int big8Reps;
    int tickRuns;
    int tickCount;
    int startupRuns;  // per port
};

constexpr Plan fullPlan{500, 5000, 5000, 20, 10, 3, 200, 20};
constexpr Plan quickPlan{200, 2000, 2000, 5, 3, 1, 200, 5};
constexpr Plan smokePlan{20, 300, 300, 2, 1, 1, 20, 2};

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

struct Figure {
    std::string name;   // for the JSON line
    std::string label;  // for the table
    std::string unit;
    std::optional<double> direct;
    std::optional<double> connector;
    int precision = 1;
    std::string target;  // empty: none
    std::optional<bool> met;
};

std::string number(std::optional<double> value, int precision) {
    if (!value || std::isnan(*value)) return "-";
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(precision);
    out << *value;
    return out.str();
}

std::optional<double> ratio(const Figure& f) {
    if (!f.direct || !f.connector || *f.direct <= 0) return std::nullopt;
    return *f.connector / *f.direct;
}

void printTable(const std::vector<Figure>& figures) {
    std::vector<std::vector<std::string>> rows{{"figure", "direct", "connector", "ratio", "target"}};
    for (const auto& f : figures) {
        std::string target = f.target;
        if (f.met) target += *f.met ? "  (met)" : "  (MISSED)";
        rows.push_back({f.label + " [" + f.unit + "]", number(f.direct, f.precision), number(f.connector, f.precision),
                        number(ratio(f), 2), target});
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
        auto value = [](std::optional<double> v) -> json::value {
            if (!v || std::isnan(*v)) return nullptr;
            return *v;
        };
        line["direct"] = value(f.direct);
        line["connector"] = value(f.connector);
        line["unit"] = f.unit;
        if (f.met) line["met"] = *f.met;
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
        const auto idle = procMemory(connector_->child().pid());

        if (wanted("small")) smallRoundTrips();
        if (wanted("burst")) burst();
        if (wanted("big")) bigAnswers();
        const auto afterBig = procMemory(connector_->child().pid());
        if (wanted("stream")) streamDelay();

        add({"rss_idle_peak", "peak RSS of the connector, idle", "kB", std::nullopt, double(idle.peakKb), 0,
             "< 5 MB", idle.peakKb * 1024 < 5'000'000});
        const double allowed = 5'000'000 + 2.0 * 8 * MiB;
        add({"rss_after_8mib_peak", "peak RSS of the connector, after the 8 MiB answers", "kB", std::nullopt,
             double(afterBig.peakKb), 0, "< 5 MB + 2 x 8 MiB", afterBig.peakKb * 1024 < allowed});
        add({"rss_after_8mib_now", "RSS of the connector, after the 8 MiB answers", "kB", std::nullopt,
             double(afterBig.currentKb), 0, "", std::nullopt});

        watchdog(30);
        connector_.reset();
        direct_.reset();
        app_.reset();
        ::alarm(0);
        return figures_;
    }

private:
    void add(Figure f) { figures_.push_back(std::move(f)); }
    bool wanted(const std::string& phase) const {
        return only_.empty() || ("," + only_ + ",").find("," + phase + ",") != std::string::npos;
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

    void startupOn(unsigned short port, const std::string& name, const std::string& label, bool withTarget) {
        watchdog(900);  // may wait for the ports
        note("start-up with the app on port " + std::to_string(port));
        startupDirectOnce(port);  // page cache and the like
        startupConnectorAlone(port);
        std::vector<double> direct, connector;
        for (int i = 0; i < plan_.startupRuns; ++i) {
            direct.push_back(startupDirectOnce(port));
            connector.push_back(startupConnectorAlone(port));
        }
        Figure f{name, label, "ms", percentile(direct, 0.5), percentile(connector, 0.5), 2, "", std::nullopt};
        if (withTarget) {
            f.target = "< direct + 10 ms";
            f.met = *f.connector < *f.direct + 10;
        }
        add(f);
    }

    void startup() {
        startupOn(firstPort, "startup_first_port_p50", "start-up to first answer, app on first port (p50)", true);
        app_->moveTo(lastPort);
        startupOn(lastPort, "startup_last_port_p50", "start-up to first answer, app on last port (p50)", false);
        app_->moveTo(firstPort);
    }

    // ---- small round trips ----

    void smallRoundTrips() {
        watchdog(300);
        note("small round trips: " + std::to_string(plan_.small) + " sequential messages each");
        app_->mode("json");
        std::vector<std::string> lines;
        for (int i = 0; i < plan_.smallWarmup + plan_.small; ++i) lines.push_back(msg::echo(nextId_ + i));
        const std::int64_t firstId = nextId_;
        nextId_ += static_cast<std::int64_t>(lines.size());

        // Direct.
        std::vector<double> direct;
        std::int64_t directCpu = 0, directConns = 0, directWall = 0;
        {
            auto check = [&](std::int64_t id) {
                return [prefix = msg::answerPrefix(id)](std::string_view answer, std::int64_t) {
                    if (!answer.starts_with(prefix)) throw std::runtime_error("wrong answer: " + std::string(answer));
                };
            };
            for (int i = 0; i < plan_.smallWarmup; ++i) direct_->post(lines[i], check(firstId + i));
            const auto conns = app_->connections();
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
            directConns = app_->connections() - conns;
        }
        app_->clear();

        // Through the connector.
        std::vector<double> relayed;
        std::int64_t relayCpu = 0, relayConns = 0, relayWall = 0;
        {
            for (auto& l : lines) l += "\n";
            for (int i = 0; i < plan_.smallWarmup; ++i) connector_->exchange(lines[i], firstId + i);
            const auto pid = connector_->child().pid();
            const auto conns = app_->connections();
            const auto cpu = procCpuNs(pid);
            const auto wall = monotonicNs();
            for (int i = plan_.smallWarmup; i < int(lines.size()); ++i) {
                const auto start = monotonicNs();
                auto [answer, when] = connector_->exchange(lines[i], firstId + i);
                (void)answer;
                relayed.push_back(double(when - start) / 1e3);
            }
            relayWall = monotonicNs() - wall;
            relayCpu = procCpuNs(pid) - cpu;
            relayConns = app_->connections() - conns;
        }
        app_->clear();

        const double p50d = percentile(direct, 0.5), p50c = percentile(relayed, 0.5);
        add({"small_rtt_p50", "small round trip p50", "us", p50d, p50c, 1, "< direct + 40 us", p50c < p50d + 40});
        add({"small_rtt_p90", "small round trip p90", "us", percentile(direct, 0.9), percentile(relayed, 0.9), 1, "",
             std::nullopt});
        add({"small_rtt_p99", "small round trip p99", "us", percentile(direct, 0.99), percentile(relayed, 0.99), 1, "",
             std::nullopt});
        const double n = plan_.small;
        add({"small_msgs_per_s", "small messages per second, one at a time", "msg/s", n / (double(directWall) / 1e9),
             n / (double(relayWall) / 1e9), 0, "", std::nullopt});
        add({"small_new_connections", "new TCP connections during the small messages", "count", double(directConns),
             double(relayConns), 0, "0", relayConns == 0});
        const double perThousandD = double(directCpu) / 1e6 / (n / 1000);
        const double perThousandC = double(relayCpu) / 1e6 / (n / 1000);
        add({"cpu_per_1000_small", "CPU time per 1,000 small messages (client / connector)", "ms", perThousandD,
             perThousandC, 2, "< 30 ms", perThousandC < 30});
    }

    // ---- messages written without waiting ----

    void burst() {
        watchdog(300);
        note("burst: " + std::to_string(plan_.burst) + " small messages written without waiting");
        app_->mode("json");
        const std::int64_t firstId = nextId_;
        nextId_ += plan_.burst;
        double directRate = 0, relayRate = 0;
        {
            std::string wire;
            for (int i = 0; i < plan_.burst; ++i) wire += direct_->request(msg::echo(firstId + i));
            const auto start = monotonicNs();
            direct_->pipeline(wire, static_cast<std::size_t>(plan_.burst));
            directRate = plan_.burst / (double(monotonicNs() - start) / 1e9);
        }
        app_->clear();
        {
            std::string input;
            for (int i = 0; i < plan_.burst; ++i) input += msg::echo(firstId + i) + "\n";
            auto& child = connector_->child();
            const auto start = monotonicNs();
            std::thread writer([&] { child.write(input); });
            for (int i = 0; i < plan_.burst; ++i) {
                auto [answer, when] = child.out().next();
                (void)when;
                if (!answer.starts_with(msg::answerPrefix(firstId + i)))
                    throw std::runtime_error("wrong answer in the burst: " + std::string(answer.substr(0, 200)));
            }
            relayRate = plan_.burst / (double(monotonicNs() - start) / 1e9);
            writer.join();
        }
        app_->clear();
        add({"burst_msgs_per_s", "small messages per second, written without waiting", "msg/s", directRate, relayRate,
             0, "", std::nullopt});
    }

    // ---- large answers ----

    void bigAnswers() {
        for (const char* mode : {"json", "sse"}) {
            app_->mode(mode);
            const std::string form = std::string(mode) == "json" ? "JSON body" : "event-stream line";
            for (const std::int64_t size : {1 * MiB, 8 * MiB}) {
                watchdog(300);
                const int reps = size == MiB ? plan_.big1Reps : plan_.big8Reps;
                const std::string sizeName = size == MiB ? "1mib" : "8mib";
                note("answers of " + std::to_string(size / MiB) + " MiB as " + form + ", " + std::to_string(reps) +
                     " each");
                std::vector<double> direct, relayed;
                for (int i = 0; i <= reps; ++i) {  // the first one warms up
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
                    if (i > 0) direct.push_back(double(done - start) / 1e6);
                }
                for (int i = 0; i <= reps; ++i) {
                    const auto id = nextId_++;
                    const auto line = msg::big(id, size) + "\n";
                    const auto start = monotonicNs();
                    auto [answer, when] = connector_->exchange(line, id);
                    if (answer.size() < std::size_t(size)) throw std::runtime_error("short answer from the connector");
                    if (i > 0) relayed.push_back(double(when - start) / 1e6);
                }
                app_->clear();
                Figure f{std::string(mode) + "_" + sizeName + "_ms", std::to_string(size / MiB) + " MiB answer as " + form,
                         "ms", mean(direct), mean(relayed), 2, "", std::nullopt};
                if (size == 8 * MiB) {
                    f.target = "<= 1.3 x direct";
                    f.met = *f.connector <= 1.3 * *f.direct;
                }
                add(f);
            }
        }
        app_->mode("json");
    }

    // ---- event-stream lines: app sends, client reads ----

    void streamDelay() {
        watchdog(120);
        note("event stream: " + std::to_string(plan_.tickCount) + " notifications 1 ms apart, " +
             std::to_string(plan_.tickRuns) + " run(s) each");
        app_->mode("sse");
        std::vector<double> direct, relayed;
        auto collect = [](std::vector<double>& into) {
            return [&into](std::string_view message, std::int64_t when) {
                if (auto sent = sentNs(message)) into.push_back(double(when - *sent) / 1e3);
            };
        };
        for (int run = 0; run < plan_.tickRuns; ++run) {
            const auto before = direct.size();
            direct_->post(msg::tick(nextId_++, plan_.tickCount, 1), collect(direct));
            if (direct.size() - before != std::size_t(plan_.tickCount))
                throw std::runtime_error("the direct client missed notifications");
            const auto id = nextId_++;
            const auto beforeRelay = relayed.size();
            connector_->exchange(msg::tick(id, plan_.tickCount, 1) + "\n", id, collect(relayed));
            if (relayed.size() - beforeRelay != std::size_t(plan_.tickCount))
                throw std::runtime_error("the connector missed notifications");
        }
        app_->clear();
        app_->mode("json");
        add({"stream_delay_p50", "event-stream line, app send to client read, p50", "us", percentile(direct, 0.5),
             percentile(relayed, 0.5), 1, "", std::nullopt});
        const double maxD = *std::max_element(direct.begin(), direct.end());
        const double maxC = *std::max_element(relayed.begin(), relayed.end());
        add({"stream_delay_max", "event-stream line, app send to client read, max", "us", maxD, maxC, 1, "<= 1000 us",
             maxC <= 1000});
    }

    std::string connectorPath_, standinPath_, selfPath_;
    Plan plan_;
    std::string only_;  // comma-separated phases; empty: all
    std::unique_ptr<App> app_;
    std::unique_ptr<DirectClient> direct_;
    std::unique_ptr<Connector> connector_;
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
                 "                       [--only startup,small,burst,big,stream]\n"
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
