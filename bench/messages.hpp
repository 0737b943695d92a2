#pragma once
// The JSON-RPC messages the benchmark sends, as the exact lines a client
// would write.
#include <cstdint>
#include <string>

namespace bench::msg {

inline const std::string initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"velmorant-bench","version":"1.0"}}})";

inline const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

inline std::string toolCall(std::int64_t id, const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + arguments + "}}";
}

// A small request and its small answer.
inline std::string echo(std::int64_t id) { return toolCall(id, "echo", R"({"text":"hello"})"); }

// An answer after `ms` milliseconds.
inline std::string slow(std::int64_t id, std::int64_t ms) {
    return toolCall(id, "slow", R"({"ms":)" + std::to_string(ms) + "}");
}

// An answer with a text of `bytes` bytes.
inline std::string big(std::int64_t id, std::int64_t bytes) {
    return toolCall(id, "big", R"({"bytes":)" + std::to_string(bytes) + "}");
}

// In the event-stream mode: `count` notifications `intervalMs` apart, each
// stamped with the app's send time, then the result.
inline std::string tick(std::int64_t id, std::int64_t count, std::int64_t intervalMs) {
    return toolCall(id, "tick", R"({"count":)" + std::to_string(count) + R"(,"intervalMs":)" +
                                    std::to_string(intervalMs) + "}");
}

// What the answer to request `id` starts with (the stand-in writes "id" first
// after "jsonrpc").
inline std::string answerPrefix(std::int64_t id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ","; }

}  // namespace bench::msg
