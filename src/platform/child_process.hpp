#pragma once
// Starting a program and waiting for it to end.
#include <string>
#include <vector>

namespace velmorant {

// Starts `path` with `args` (argv[1..]) as a child process that inherits the
// environment, the working directory and the standard streams; no shell is
// involved. Blocks until the child has exited. A child that cannot be started
// is ignored. Returns whether the child was started.
bool runAndWait(const std::string& path, const std::vector<std::string>& args);

}  // namespace velmorant
