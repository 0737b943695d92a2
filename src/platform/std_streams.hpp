#pragma once
// Standard output and standard error: unbuffered, one whole line per write
// call. A failed write (the client has gone) is dropped; it never ends the
// process.
#include <string_view>
#include <vector>

namespace velmorant {

// Writes the pieces as one write call (looping only on partial writes).
// Returns false when the descriptor refuses the bytes. Allocates nothing.
bool writeWhole(int fd, std::string_view a, std::string_view b = {}, std::string_view c = {},
                std::string_view d = {}) noexcept;

// One diagnostic line on standard error: "[velmorant-mcp] " + message + LF;
// the two-piece form writes first + second as the message, without building
// it, so it works when no memory is left.
void log(std::string_view message) noexcept;
void log(std::string_view first, std::string_view second) noexcept;

// Writes lines to one descriptor (standard output for the connector).
class LineWriter {
public:
    explicit LineWriter(int fd = 1) : fd_(fd) {}
    // Writes the text and one LF in a single write.
    void writeLine(std::string_view text) const { writeWhole(fd_, text, "\n"); }
    // Writes each text followed by one LF, all in as few writes as the system
    // allows (one, for up to several hundred lines); a line is never split
    // across two writes unless the descriptor takes it only in part.
    void writeLines(const std::vector<std::string_view>& texts) const;

private:
    int fd_;
};

// A closed standard output must show as a failed write, not kill the process.
void ignoreBrokenPipes();

}  // namespace velmorant
