#pragma once
// Everything the client reads on standard output goes through here: one
// message per line, one write per line, so the relay, the recovery's
// announcements and the standalone stream never mix within a line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/std_streams.hpp"

namespace velmorant {

class ClientOutput {
public:
    explicit ClientOutput(LineWriter writer = LineWriter(1)) : writer_(writer) {}

    // Writes one line: trimmed of Unicode white space and line breaks at both
    // ends, dropped when nothing is left, line breaks inside turned into
    // spaces so that one message is always one line.
    void emit(std::string_view text) const;
    // The same for a line already split at CR and LF, which holds no line
    // break: an event-stream "data:" payload. The line is gathered with the
    // others of the same read and written with them by flush(), so it must
    // stay valid until then; every other write flushes first, so the order
    // holds.
    void emitLine(std::string_view line) const;
    // Writes the gathered lines, in one write where it can. Called before
    // every wait, so no line is held back.
    void flush() const;
    // The JSON-RPC error object (code -32000) for a message with an id;
    // nothing without one.
    void sendError(const std::optional<std::string>& id, std::string_view text) const;

private:
    LineWriter writer_;
    mutable std::vector<std::string_view> gathered_;
};

}  // namespace velmorant
