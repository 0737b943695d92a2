#pragma once
// UTF-8 text rules shared by the input loop and the output writer.
#include <string_view>

namespace velmorant {

bool isValidUtf8(std::string_view bytes);

// Removes spaces and tabs (U+0020, U+0009 and the other Unicode space
// separators, category Zs) from both ends. Line breaks and other control
// characters stay. Bytes that are not valid UTF-8 are never removed.
std::string_view trimSpaces(std::string_view text);

// Removes every Unicode white-space and newline character from both ends:
// tab, LF, VT, FF, CR, space, U+0085 and the Unicode separators (Zs, U+2028,
// U+2029).
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace velmorant
