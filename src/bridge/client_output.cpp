#include "bridge/client_output.hpp"

#include <cstring>

#include "platform/json_message.hpp"
#include "platform/text.hpp"

namespace velmorant {

void ClientOutput::emitLine(std::string_view line) const {
    line = trimWhitespaceAndNewlines(line);
    if (!line.empty()) gathered_.push_back(line);
}

void ClientOutput::flush() const {
    if (gathered_.empty()) return;
    if (gathered_.size() == 1) {
        writer_.writeLine(gathered_.front());
    } else {
        writer_.writeLines(gathered_);
    }
    gathered_.clear();
}

void ClientOutput::emit(std::string_view text) const {
    flush();
    text = trimWhitespaceAndNewlines(text);
    if (text.empty()) return;
    if (!std::memchr(text.data(), '\n', text.size()) && !std::memchr(text.data(), '\r', text.size())) {
        writer_.writeLine(text);
        return;
    }
    // A raw line break inside JSON can only stand between tokens, so a space
    // in its place keeps the value and makes the message one line.
    std::string oneLine(text);
    for (char& c : oneLine) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    writer_.writeLine(oneLine);
}

void ClientOutput::sendError(const std::optional<std::string>& id, std::string_view text) const {
    if (!id) return;
    emit(R"({"jsonrpc":"2.0","id":)" + *id + R"(,"error":{"code":-32000,"message":)" + jsonString(text) + "}}");
}

}  // namespace velmorant
