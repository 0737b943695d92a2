/*
 * Ends the process at once with the status's number, running no exit handlers.
 */
#include "platform/process_exit.hpp"

#include <cstdlib>

namespace velmorant {

void endProcess(ExitStatus status) { std::_Exit(static_cast<int>(status)); }

}  // namespace velmorant
