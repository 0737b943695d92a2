/*
 * Turns the command line into one action and builds the two texts a person reads at a terminal.
 * readCommandLine walks the arguments in order, and its result picks between running, printing
 * versionText or helpText, or refusing. Both texts are fixed lines joined with the version and
 * homepage constants.
 */
#include "entry/arguments.hpp"

#include <string_view>

#include "entry/version.hpp"

namespace velmorant {

// Reads left to right, and the first argument that is neither option returns at once with `refuse`
// and that argument, so nothing after it is read. For example, {"--version", "-h"} and {"-h",
// "--version"} both give help, because --version only replaces `run`, while {"--help", "-x"} gives
// refuse with "-x".
CommandLine readCommandLine(std::span<const char* const> arguments) {
    CommandLine line;
    for (const char* argument : arguments) {
        const std::string_view text = argument;
        if (text == "--help" || text == "-h") {
            line.action = CommandLine::Action::help;
        } else if (text == "--version") {
            if (line.action == CommandLine::Action::run) line.action = CommandLine::Action::version;
        } else {
            return CommandLine{CommandLine::Action::refuse, std::string(text)};
        }
    }
    return line;
}

// The trailing newline makes the printed line complete on standard output.
std::string versionText() { return std::string("velmorant-mcp ") + connectorVersion + "\n"; }

std::string helpText() {
    return std::string(
               "Usage: velmorant-mcp [--help | --version]\n"
               "\n"
               "Lets an MCP client (Claude Desktop, Claude Code, any MCP host) use the MCP server of the\n"
               "Velmorant app on this computer. The client starts it as a local stdio MCP server, without\n"
               "arguments, and sets it up through these environment variables:\n"
               "\n"
               "  VELMORANT_MCP_TOKEN       the pairing token from Velmorant (Settings ▸ Agents)\n"
               "  VELMORANT_MCP_PORT        use this port on 127.0.0.1 (1-65535) instead of finding\n"
               "                            the app on ports 48620-48629\n"
               "  VELMORANT_MCP_AUTOLAUNCH  1: open Velmorant at startup when it isn't running\n"
               "  VELMORANT_APP_PATH        the Velmorant app to open (default: the installed one)\n"
               "  VELMORANT_MCP_DIAG        set to anything: report which port answers, then exit\n"
               "                            (for a terminal; never in a client's configuration)\n"
               "\n"
               "Options:\n"
               "  -h, --help   print this text and exit\n"
               "  --version    print the version and exit\n"
               "\n"
               "Set-up for each MCP host, troubleshooting and exit statuses: ") +
           homepage + "#readme\n";
}

}  // namespace velmorant
