// velmorant-mcp: a stdio MCP server that relays to the Velmorant app.
#include "entry/entry.hpp"

#ifdef VELMORANT_TEST_HOOKS
#include "entry/test_hooks.hpp"
#endif

int main() {
    auto config = velmorant::Config::fromEnvironment(velmorant::Environment::fromProcess());
#ifdef VELMORANT_TEST_HOOKS
    velmorant::applyTestHooks(config);
#endif
    velmorant::runConnector(config);
}
