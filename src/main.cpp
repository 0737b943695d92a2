// velmorant-mcp: a stdio MCP server that relays to the Velmorant app.
#include "entry/entry.hpp"

#if defined(__GLIBC__) && !defined(VELMORANT_PORTABLE)
#include <malloc.h>
#endif

#ifdef VELMORANT_TEST_HOOKS
#include "entry/test_hooks.hpp"
#endif

int main() {
#if defined(__GLIBC__) && !defined(VELMORANT_PORTABLE)
    // glibc raises its mmap threshold each time a mapped block is freed (up
    // to 32 MiB), so after one large answer the next large buffers come from
    // the heap, whose pages stay with the process once freed: a few big
    // answers would leave the connector holding tens of megabytes. A fixed
    // threshold keeps every large buffer in a mapping of its own, given back
    // to the system as soon as it is freed (and grown by remapping, not
    // copying).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    velmorant::runConnector([] {
        auto config = velmorant::Config::fromEnvironment(velmorant::Environment::fromProcess());
#ifdef VELMORANT_TEST_HOOKS
        velmorant::applyTestHooks(config);
#endif
        return config;
    });
}
