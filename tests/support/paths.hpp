// Where the built programs are; CMake passes the paths in.
#pragma once

namespace velmorant::test::paths {

inline constexpr char const* connector = VELMORANT_MCP_BINARY;           // the shipped velmorant-mcp
inline constexpr char const* connectorTest = VELMORANT_MCP_TEST_BINARY;  // its test build
inline constexpr char const* standin = VELMORANT_STANDIN_BINARY;         // velmorant-standin

}  // namespace velmorant::test::paths
