/*
 * Checks the text helpers. trimSpaces takes off only spaces, tabs and Unicode space separators
 * from input lines. trimWhitespaceAndNewlines takes off every Unicode white-space character and
 * line break from output lines. isValidUtf8 follows strict UTF-8, and LineSplitter turns fed
 * chunks into lines ended by LF, CRLF or a lone CR. A broken byte sequence never counts as white
 * space and is left in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_splitter.hpp"
#include "platform/text.hpp"

namespace velmorant {
namespace {

TEST(Trim, InputLinesLoseSpacesAndTabsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  {\"a\":1}\t", "{\"a\":1}"},
        {"\xC2\xA0\xE3\x80\x80{}\xE2\x80\x83", "{}"},  // no-break, ideographic and em space
        {"   ", ""},
        {"\r{}\n", "\r{}\n"},          // line breaks are not spaces here
        {"\xE2\x80\xA8{}", "\xE2\x80\xA8{}"},  // U+2028 is no space separator
        {"a b", "a b"},
        {"\xFF {} \xFE", "\xFF {} \xFE"},  // invalid bytes stay
    };
    // Line breaks, U+2028 and invalid bytes stay at the edges. Inner spaces stay too, since only
    // the ends are trimmed.
    for (const auto& c : cases) EXPECT_EQ(trimSpaces(c.in), c.out) << c.in;
}

TEST(Trim, OutputLinesLoseEveryUnicodeSpaceAndNewline) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\r\n\v\f{\"a\":1}\n\r ", "{\"a\":1}"},
        {"\xC2\x85{}\xE2\x80\xA8\xE2\x80\xA9", "{}"},  // NEL, line and paragraph separators
        {"\xE3\x80\x80 x \xC2\xA0", "x"},
        {"a\nb", "a\nb"},
        {"\n\n", ""},
        {"\xC2{}", "\xC2{}"},  // a broken sequence is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.out) << c.in;
}

TEST(Utf8, ValidityFollowsTheStandard) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("plain ascii text that is longer than eight bytes"));
    EXPECT_TRUE(isValidUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    // Rejects an overlong form, an encoded surrogate, a code point past U+10FFFF, and a sequence
    // cut at the end of input after an eight-byte ASCII run.
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(isValidUtf8("abcdefgh\xE2\x82"));  // cut short
    EXPECT_FALSE(isValidUtf8("\x80"));
}

using Splitter = fuzz::LineSplitter;

// Feeds each chunk in turn and then calls finish, which hands over a last line that has no
// terminator.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
    std::vector<std::string> lines;
    Splitter splitter;
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& chunk : chunks) splitter.feed(chunk, collect);
    splitter.finish(collect);
    return lines;
}

TEST(LineBuffer, EndsLinesAtLfCrlfAndLoneCr) {
    const std::vector<std::string> expected{"a", "b", "c", "", "d"};
    EXPECT_EQ(split({"a\nb\r\nc\r\rd"}), expected);
    // The same bytes split at every point give the same lines.
    const std::string whole = "a\nb\r\nc\r\rd";
    // Cuts run from before the first byte to after the last. A cut between CR and LF must not add
    // an empty line.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        EXPECT_EQ(split({whole.substr(0, cut), whole.substr(cut)}), expected) << cut;
    }
}

// A CR is handed over as soon as it arrives, without waiting for a possible LF. The LF that then
// starts the next chunk is taken as the CR's pair and not as an empty line.
TEST(LineBuffer, LoneCrHandsTheLineOverAtOnce) {
    std::vector<std::string> lines;
    Splitter splitter;
    splitter.feed("first\r", [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(lines, std::vector<std::string>{"first"});
    splitter.feed("\nsecond\n", [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST(LineBuffer, ByteByByteGivesTheSameLines) {
    std::vector<std::string> chunks;
    const std::string text = "one\r\ntwo\rthree\n\nfour";
    for (char c : text) chunks.emplace_back(1, c);
    EXPECT_EQ(split(chunks), (std::vector<std::string>{"one", "two", "three", "", "four"}));
}

// A 3 MiB line fed in two chunks comes out as one line, and "tail", left without a line end, comes
// out at finish.
TEST(LineBuffer, KeepsLongLinesAndAnUnterminatedLast) {
    const std::string big(3 * 1024 * 1024, 'x');
    auto lines = split({big.substr(0, 1000), big.substr(1000), "\ntail"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], big);
    EXPECT_EQ(lines[1], "tail");
}

}  // namespace
}  // namespace velmorant
