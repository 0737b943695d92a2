#pragma once
// Everything the client reads on standard output goes through here: one
// message per line, one write per line, so the relay, the recovery's
// announcements and the standalone stream never mix within a line.
#include <optional>
#include <string>
#include <string_view>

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
    // break: an event-stream "data:" payload.
    void emitLine(std::string_view line) const;
    // The JSON-RPC error object (code -32000) for a message with an id;
    // nothing without one.
    void sendError(const std::optional<std::string>& id, std::string_view text) const;

private:
    LineWriter writer_;
};

}  // namespace velmorant
