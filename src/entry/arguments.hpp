#pragma once
// The command line. The connector is set up through its environment alone;
// the only arguments are the two a person types at a terminal.
#include <span>
#include <string>

namespace velmorant {

struct CommandLine {
    enum class Action { run, version, help, refuse };
    Action action = Action::run;
    // The first argument that is not an option of ours (for `refuse`).
    std::string unknown;
};

// `arguments` without the program's name. An unknown argument wins over the
// options; --help wins over --version.
CommandLine readCommandLine(std::span<const char* const> arguments);

// What --version and --help print on standard output.
std::string versionText();
std::string helpText();

}  // namespace velmorant
