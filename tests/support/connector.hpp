// Starts the connector for an end-to-end test, with a clean environment: no
// VELMORANT_ variable from the machine leaks into a test.
#pragma once

#include <cstdint>
#include <cstdio>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <thread>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include "support/paths.hpp"
#include "support/subprocess.hpp"

namespace velmorant::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// `spawn` gives the arguments and where standard input comes from; `env` is
// added to its environment.
inline std::unique_ptr<Subprocess> startConnector(Env env = {}, SpawnOptions spawn = {}) {
    spawn.env.insert(spawn.env.end(), env.begin(), env.end());
    spawn.unsetEnv.insert(spawn.unsetEnv.end(), connectorVariables.begin(), connectorVariables.end());
    return std::make_unique<Subprocess>(paths::connectorTest, std::move(spawn));
}

// The diagnostic lines the connector has written so far, without their
// prefix. Its stderr is a pipe of its own, read by a thread of ours: a line
// may trail what came out on stdout after it. So a test reads the log only
// once it has waited for what it expects (waitForLogLines) or for a last
// line (the process's end, "Bridge closed").
//
// A run without a token starts with a notice about it; most suites start the
// connector without one, so that notice is left out here. The token checks
// read it from stderrLines().
inline const std::string tokenUnsetNotice =
    "[velmorant-mcp] VELMORANT_MCP_TOKEN is not set, so Velmorant will refuse this connector's requests: copy the "
    "pairing token from Velmorant's Settings ▸ Agents into this MCP server's env.";

inline std::vector<std::string> logLines(const Subprocess& process) {
    std::vector<std::string> lines;
    for (const auto& line : process.stderrLines()) {
        if (line == tokenUnsetNotice) continue;
        const std::string prefix = "[velmorant-mcp] ";
        lines.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "<no prefix> " + line);
    }
    return lines;
}

// The log once it has at least `count` lines (or stderr has ended, or the
// timeout has passed): compared with an expected log of `count` lines, a
// line missing is a failure, not a line that has not arrived yet.
inline std::vector<std::string> waitForLogLines(Subprocess& process, std::size_t count,
                                                std::chrono::milliseconds timeout = 30s) {
    std::size_t seen = 0;
    process.waitForStderr([&](const std::string& line) { return line != tokenUnsetNotice && ++seen >= count; },
                          count == 0 ? 0ms : timeout);
    return logLines(process);
}

inline boost::json::value parseLine(const std::optional<std::string>& line) {
    if (!line) return nullptr;
    boost::system::error_code ec;
    auto value = boost::json::parse(*line, ec);
    return ec ? boost::json::value(nullptr) : value;
}

inline std::string request(int id, const std::string& method, const std::string& params = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
           "}";
}

// The lines the client gets ahead of the answer to a ping written now (the
// answer shows that nothing else came). `next` reads the client's next line.
template <class NextLine>
std::vector<std::string> linesAheadOfPing(Subprocess& connector, NextLine next) {
    connector.writeLine(request(9999, "ping"));
    std::vector<std::string> lines;
    while (auto line = next()) {
        if (line->find("\"id\":9999") != std::string::npos) return lines;
        lines.push_back(*line);
    }
    ADD_FAILURE() << "no answer to the ping; stderr: " << connector.stderrText();
    return lines;
}

// The lines the client gets for one message, up to the answer of a ping sent
// behind it, each awaited for at most `timeout`.
inline std::vector<std::string> linesForMessage(Subprocess& connector, const std::string& message,
                                                std::chrono::milliseconds timeout) {
    connector.writeLine(message);
    return linesAheadOfPing(connector, [&] { return connector.readLine(timeout); });
}

inline const std::string initializeRequest =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

// The same fingerprint as the stand-in's "bodyFnv1a".
inline std::string fnv1a(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// The value of a recorded request's header, or empty when absent.
inline std::optional<std::string> headerOf(const boost::json::value& recorded, const std::string& name) {
    for (const auto& pair : recorded.at("headers").as_array()) {
        const auto& nv = pair.as_array();
        if (std::string(nv[0].as_string()) == name) return std::string(nv[1].as_string());
    }
    return std::nullopt;
}

// The value of a recorded request's header exactly as it went on the wire,
// everything after the colon (so with the blank the sender puts after it).
inline std::optional<std::string> rawHeaderOf(const boost::json::value& recorded, const std::string& name) {
    for (const auto& pair : recorded.at("rawHeadersB64").as_array()) {
        const auto& nv = pair.as_array();
        if (std::string(nv[0].as_string()) != name) continue;
        const auto& text = nv[1].as_string();
        std::string out(boost::beast::detail::base64::decoded_size(text.size()), '\0');
        out.resize(boost::beast::detail::base64::decode(out.data(), text.data(), text.size()).first);
        return out;
    }
    return std::nullopt;
}

// The header list of a scripted answer, [[name, value], ...], built element by
// element: a braced json::array that holds one json::array is taken for a
// copy of it by some compilers, not for a list of one.
inline boost::json::array headerList(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    boost::json::array list;
    for (const auto& [name, value] : headers) {
        boost::json::array pair;
        pair.emplace_back(name);
        pair.emplace_back(value);
        list.emplace_back(std::move(pair));
    }
    return list;
}

// Polls `check` until it holds; false when the timeout passes first.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The exact body bytes of a recorded request.
inline std::string base64Decoded(const boost::json::value& recorded) {
    const auto& text = recorded.at("bodyB64").as_string();
    std::string out(boost::beast::detail::base64::decoded_size(text.size()), '\0');
    auto [written, read] = boost::beast::detail::base64::decode(out.data(), text.data(), text.size());
    (void)read;
    out.resize(written);
    return out;
}

}  // namespace velmorant::test
