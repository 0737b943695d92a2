// velmorant-mcp: a stdio MCP server that relays to the Velmorant app.
#include "startup/entry.hpp"

#ifdef VELMORANT_TEST_HOOKS
#include "startup/test_hooks.hpp"
#endif

int main() {
    velmorant::Settings settings;
#ifdef VELMORANT_TEST_HOOKS
    velmorant::applyTestHooks(settings);
#endif
    return velmorant::runConnector(settings);
}
