// velmorant-mcp: a stdio MCP server that relays to the Velmorant app.
#include <span>

#include "entry/entry.hpp"
#include "platform/buffer_memory.hpp"

#ifdef VELMORANT_TEST_HOOKS
#include "entry/test_hooks.hpp"
#endif

int main(int argc, char** argv) {
    // Large answers reuse the memory of the ones before them, and the
    // process gives it back once they stop.
    velmorant::bufferMemory::setUp();
    const std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
    velmorant::runConnector(
        [] {
            auto config = velmorant::Config::fromEnvironment(velmorant::Environment::fromProcess());
#ifdef VELMORANT_TEST_HOOKS
            velmorant::applyTestHooks(config);
#endif
            return config;
        },
        velmorant::readCommandLine(arguments.empty() ? arguments : arguments.subspan(1)));
}
