// Trimming of input lines (spaces and tabs) and of everything written to the
// client (all white space and line breaks): the result is a part of the text
// taken from its middle, trimming it again changes nothing, and the wider
// trim removes at least what the narrower one does.
#include "check.hpp"
#include "platform/text.hpp"

namespace {

bool isPartOf(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Nothing but the removable characters were cut off: the removed ends are
// themselves trimmed away completely.
template <class Trim>
void checkTrim(std::string_view text, Trim trim) {
    const std::string_view kept = trim(text);
    VELMORANT_REQUIRE(isPartOf(kept, text));
    if (!kept.empty()) VELMORANT_REQUIRE(trim(kept) == kept && trim(kept).data() == kept.data());
    const std::string_view head = text.substr(0, static_cast<std::size_t>(kept.data() - text.data()));
    const std::string_view tail = text.substr(head.size() + kept.size());
    VELMORANT_REQUIRE(trim(head).empty() && velmorant::isValidUtf8(head));
    VELMORANT_REQUIRE(trim(tail).empty() && velmorant::isValidUtf8(tail));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkTrim(text, velmorant::trimSpaces);
    checkTrim(text, velmorant::trimWhitespaceAndNewlines);

    const std::string_view spaces = velmorant::trimSpaces(text);
    const std::string_view all = velmorant::trimWhitespaceAndNewlines(text);
    const std::string_view again = velmorant::trimWhitespaceAndNewlines(spaces);
    VELMORANT_REQUIRE(again.size() == all.size());
    if (!all.empty()) VELMORANT_REQUIRE(isPartOf(all, spaces) && again.data() == all.data());
    return 0;
}
