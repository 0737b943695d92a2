// What the connector gives away and where it connects: the pairing token
// goes only into the Authorization header of MCP requests, never into a log
// line or a status probe, and nothing at all is sent without one; every
// connection is a loopback one, and none is handed down to a launched app.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <stdlib.h>

#include "support/e2e_fixture.hpp"

namespace velmorant::test {
namespace {

namespace json = boost::json;

const std::string token = "pairing-Zq81-do-not-leak";

// Every value of the header in a recorded request (HTTP names ignore case).
std::vector<std::string> headerValues(const json::value& recorded, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& pair : recorded.at("headers").as_array()) {
        const auto& field = pair.as_array();
        std::string fieldName(field[0].as_string());
        if (fieldName.size() == name.size() &&
            std::equal(fieldName.begin(), fieldName.end(), name.begin(),
                       [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
            values.emplace_back(field[1].as_string());
        }
    }
    return values;
}

// The request as the app received it: request line, headers and body.
std::string wholeRequest(const json::value& recorded) {
    std::string text = std::string(recorded.at("method").as_string()) + " " +
                       std::string(recorded.at("target").as_string()) + "\n";
    for (const auto& pair : recorded.at("headers").as_array()) {
        text += std::string(pair.as_array()[0].as_string()) + ": " + std::string(pair.as_array()[1].as_string()) + "\n";
    }
    return text + "\n" + base64Decoded(recorded);
}

class Security : public ConnectorTest {
protected:
    // The connector, found the app and answered "initialize".
    void start(Env env) {
        connect(std::move(env), "3");
        auto answer = initialize();
        EXPECT_TRUE(answer.is_object() && answer.as_object().contains("result")) << connector_->stderrText();
    }
};

TEST_F(Security, TheTokenTravelsOnlyInTheAuthorizationOfMcpRequests) {
    StandIn& app = startApp({"--token", token});
    start({{"VELMORANT_MCP_TOKEN", token}});
    linesBeforePing();

    // Refused, then the app restarts on another port and is found again.
    script({{"status", 401}, {"chunks", json::array{"bad pairing"}}});
    linesBeforePing();
    ASSERT_EQ(app.restart(48621, 300)["ok"], true);
    linesBeforePing();
    ASSERT_TRUE(connector_->waitForStderr("reconnected after: ", 30s)) << connector_->stderrText();
    linesBeforePing();
    finish();

    auto diagnostic = startConnector({{"VELMORANT_MCP_DIAG", "1"}, {"VELMORANT_MCP_TOKEN", token}});
    ASSERT_TRUE(diagnostic->wait(30s)) << diagnostic->stderrText();
    ASSERT_TRUE(diagnostic->waitForStderr("diag: ", 30s)) << diagnostic->stderrText();

    for (const auto* process : {connector_.get(), diagnostic.get()}) {
        for (const auto& line : process->stderrLines()) {
            EXPECT_EQ(line.find(token), std::string::npos) << line;
        }
    }
    std::size_t statusProbes = 0, mcpRequests = 0;
    for (const auto& recorded : app.requests()) {
        if (recorded.at("target") == "/status") {
            ++statusProbes;
            EXPECT_EQ(wholeRequest(recorded).find(token), std::string::npos) << wholeRequest(recorded);
            EXPECT_TRUE(headerValues(recorded, "Authorization").empty());
        } else {
            ++mcpRequests;
            EXPECT_EQ(headerValues(recorded, "Authorization"), std::vector<std::string>{"Bearer " + token});
            const auto text = wholeRequest(recorded);
            EXPECT_EQ(text.find(token), text.rfind(token)) << "the token once only: " << text;
        }
    }
    EXPECT_GE(statusProbes, 3u);  // discovery, the recovery's scan, the diagnostic
    EXPECT_GE(mcpRequests, 8u);   // both sessions' POSTs and event streams
}

TEST_F(Security, WithoutATokenNoCredentialIsSent) {
    struct Case {
        const char* what;
        Env env;
    } cases[] = {
        {"unset", {}},
        {"empty", {{"VELMORANT_MCP_TOKEN", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandIn& app = startApp();
        start(c.env);
        linesBeforePing();
        finish();
        const auto requests = app.requests();
        EXPECT_GE(requests.size(), 3u);  // the probe, "initialize" and the ping at least
        for (const auto& recorded : requests) {
            EXPECT_TRUE(headerValues(recorded, "Authorization").empty()) << wholeRequest(recorded);
            EXPECT_EQ(wholeRequest(recorded).find("Bearer"), std::string::npos) << wholeRequest(recorded);
        }
    }
}

// The connector's sockets, from /proc: "tcp" or "tcp6"/"udp"/... and the
// local and remote address in the kernel's hex form ("0100007F:BCEC").
struct Socket {
    std::string table;
    std::string local;
    std::string remote;
    std::string state;
};

std::vector<Socket> socketsOf(pid_t pid) {
    std::set<std::string> inodes;
    const auto fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<Socket> sockets;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (inodes.erase(inode)) sockets.push_back({table, local, remote, state});
        }
    }
    for (const auto& inode : inodes) sockets.push_back({"other", inode, "", ""});  // unix sockets and the like
    return sockets;
}

TEST_F(Security, EveryConnectionGoesToTheLoopback) {
#if !defined(__linux__)
    GTEST_SKIP() << "reads the connector's sockets from /proc";
#endif
    StandIn& app = startApp();
    start({});
    linesBeforePing();

    // While the session's event stream and a pooled connection are open.
    const auto sockets = socketsOf(connector_->pid());
    EXPECT_GE(sockets.size(), 1u);
    for (const auto& socket : sockets) {
        EXPECT_EQ(socket.table, "tcp") << socket.local;
        EXPECT_TRUE(socket.local.starts_with("0100007F:")) << socket.local;
        EXPECT_TRUE(socket.remote.starts_with("0100007F:")) << socket.remote;
        EXPECT_NE(socket.state, "0A") << "a listening socket";
    }
    finish();

    const auto requests = app.requests();
    EXPECT_GE(requests.size(), 3u);
    for (const auto& recorded : requests) {
        EXPECT_TRUE(recorded.at("peer").as_string().starts_with("127.0.0.1:")) << recorded.at("peer");
        EXPECT_EQ(headerValues(recorded, "Host"), std::vector<std::string>{"127.0.0.1:48620"});
    }
}

TEST_F(Security, ALaunchedAppInheritsNoConnection) {
#if !defined(__linux__)
    GTEST_SKIP() << "lists descriptors through /proc";
#endif
    // A launch command that lists the descriptors it was started with.
    char pattern[] = "/tmp/velmorant-fds-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    {
        std::ofstream script(dir + "/launch");
        script << "#!/bin/sh\nls -l /proc/$$/fd > '" << dir << "/fds'\n";
    }
    std::filesystem::permissions(dir + "/launch", std::filesystem::perms::owner_all);

    StandIn& app = startApp();
    connector_ = startConnector(
        {{"VELMORANT_TEST_LAUNCH_COMMAND", dir + "/launch"}, {"VELMORANT_TEST_LAUNCH_WINDOW", "1"}});
    ASSERT_TRUE(initialize().is_object()) << connector_->stderrText();
    linesBeforePing();
    // The app goes away while the session, its stream and a pooled
    // connection are open: the recovery relaunches it, in vain.
    app.stop();
    connector_->writeLine(request(2, "ping"));
    auto answer = next();
    ASSERT_TRUE(answer.is_object() && answer.as_object().contains("error")) << connector_->stderrText();
    finish();

    // Sockets and event descriptors of the connector's, that is: not ones
    // this test process had already (and passed on to the connector).
    std::set<std::string> ours;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        ours.insert(std::filesystem::read_symlink(entry.path(), ec).string());
    }
    std::ifstream file(dir + "/fds");
    std::string line;
    std::size_t listed = 0;
    while (std::getline(file, line)) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        ++listed;
        const auto target = line.substr(arrow + 4);
        if (target.starts_with("socket:") || target.starts_with("anon_inode:")) {
            EXPECT_TRUE(ours.contains(target)) << "the launched app got " << line;
        }
    }
    EXPECT_GE(listed, 3u) << "the app was not relaunched; stderr: " << connector_->stderrText();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmorant::test
