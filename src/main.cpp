// velmorant-mcp: a stdio MCP server that relays to the Velmorant app.
#include "entry/entry.hpp"
#include "platform/buffer_memory.hpp"

#ifdef VELMORANT_TEST_HOOKS
#include "entry/test_hooks.hpp"
#endif

int main() {
    // Large answers reuse the memory of the ones before them, and the
    // process gives it back once they stop.
    velmorant::bufferMemory::setUp();
    auto config = velmorant::Config::fromEnvironment(velmorant::Environment::fromProcess());
#ifdef VELMORANT_TEST_HOOKS
    velmorant::applyTestHooks(config);
#endif
    velmorant::runConnector(config);
}
