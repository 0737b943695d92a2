#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/config.hpp"
#include "app/server_status.hpp"

namespace velmorant {
namespace {

// parsePort allows one optional sign followed by ASCII digits, and the value must fit in int64:
// INT64_MAX parses, one more gives nothing. Leading zeros are dropped and range is not judged, so
// 0, -5 and 70000 all parse, while spaces, separators, hex, decimals, an empty text, a bare sign
// and non-ASCII digits are refused.
TEST(PortRule, AcceptsSignedDigitsOnly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> port;
    } cases[] = {
        {"48700", 48700},
        {"+48700", 48700},
        {"0048700", 48700},
        {"0", 0},
        {"70000", 70000},
        {"-5", -5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {" 48700", std::nullopt},
        {"48700 ", std::nullopt},
        {"48,700", std::nullopt},
        {"0x1F", std::nullopt},
        {"48700.0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"４８７００", std::nullopt},  // full-width digits
    };
    // The quoted text printed with a failure names the failing case.
    for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << '"' << c.text << '"';
}

using Variables = std::map<std::string, std::string>;

TEST(Config, CandidatePortsAndSettings) {
    const auto ports = candidatePorts();
    ASSERT_EQ(ports.size(), 10u);
    EXPECT_EQ(ports.front(), 48620);
    EXPECT_EQ(ports.back(), 48629);
    // The candidate ports are ten consecutive numbers, 48620 through 48629.
    for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_EQ(ports[i], ports[i - 1] + 1);

    // autolaunch is on only for exactly "1": padding, a leading zero, "true" and an empty value
    // all leave it off.
    for (const char* value : {"true", "yes", "01", " 1", "1 ", ""}) {
        EXPECT_FALSE(Config::fromEnvironment(Environment(Variables{{env::autolaunch, value}})).autolaunch) << value;
    }
    EXPECT_TRUE(Config::fromEnvironment(Environment(Variables{{env::autolaunch, "1"}})).autolaunch);

    const auto unset = Config::fromEnvironment(Environment());
    EXPECT_FALSE(unset.diagnostic);
    EXPECT_FALSE(unset.autolaunch);
    EXPECT_EQ(unset.token, "");
    EXPECT_EQ(unset.overridePort, std::nullopt);
    // With no override, appPorts falls back to the full candidate list.
    EXPECT_EQ(unset.appPorts(), ports);

    // diag counts by its presence alone, token and appPath are kept untrimmed, and "+065535"
    // parses to 65535, which replaces the candidate list with that single port.
    const auto set = Config::fromEnvironment(Environment(Variables{
        {env::diag, ""}, {env::token, " t "}, {env::port, "+065535"}, {env::appPath, " /Applications/V.app"}}));
    EXPECT_TRUE(set.diagnostic);  // an empty value counts
    EXPECT_EQ(set.token, " t ");  // untrimmed
    EXPECT_EQ(set.overridePort, 65535);
    EXPECT_EQ(set.appPorts(), PortList{65535});
    EXPECT_EQ(set.appPath, " /Applications/V.app");

    // A hex value sets no override.
    EXPECT_EQ(Config::fromEnvironment(Environment(Variables{{env::port, "0x10"}})).overridePort, std::nullopt);
}

// Which values are ignored, and why; the empty value and a bundle host's
// unfilled placeholder mean unset, and are not worth a word.
TEST(Config, PortValuesThatAreNotPortsAreNotedWithTheReason) {
    // why is nothing when the value is either taken as a port or treated as unset without a note.
    struct Case {
        std::string value;
        std::optional<PortRefusal> why;
    } cases[] = {
        {"48620", std::nullopt},
        {"70000", std::nullopt},  // a number: the entry judges its range
        {"", std::nullopt},
        {"${user_config.port}", std::nullopt},
        {"48620 ", PortRefusal::hasSpaces},
        {"\t48620", PortRefusal::hasSpaces},
        {"48 620", PortRefusal::hasSpaces},
        {"abc", PortRefusal::notANumber},
        {"0x1F", PortRefusal::notANumber},
        {"+", PortRefusal::notANumber},
        {"${port", PortRefusal::notANumber},
        {"12345678901234567890", PortRefusal::tooLarge},
        {"-12345678901234567890", PortRefusal::tooLarge},
    };
    for (const auto& c : cases) {
        const auto config = Config::fromEnvironment(Environment(std::map<std::string, std::string>{{env::port, c.value}}));
        // ASSERT rather than EXPECT, since the lines below dereference ignoredPort.
        ASSERT_EQ(config.ignoredPort.has_value(), c.why.has_value()) << '"' << c.value << '"';
        if (c.why) {
            EXPECT_EQ(config.ignoredPort->why, *c.why) << '"' << c.value << '"';
            // The refused value is kept exactly as it was given, and no override is set from it.
            EXPECT_EQ(config.ignoredPort->value, c.value);
            EXPECT_EQ(config.overridePort, std::nullopt);
        }
    }
}

// Port 0 forms a URL yet is outside the range, and 70000 does both, so a caller must test the
// range separately from formsUrl.
TEST(Config, OnlyNonNegativePortsFormAUrlAndOnly1To65535AreInRange) {
    EXPECT_TRUE(formsUrl(0));
    EXPECT_TRUE(formsUrl(65535));
    EXPECT_TRUE(formsUrl(70000));  // a URL; the HTTP client refuses it when used
    EXPECT_FALSE(formsUrl(-1));
    EXPECT_FALSE(formsUrl(INT64_MIN));

    for (const std::int64_t port : std::initializer_list<std::int64_t>{0, 65536, 70000, INT64_MAX})
        EXPECT_TRUE(outsidePortRange(port)) << port;
    for (const std::int64_t port : std::initializer_list<std::int64_t>{1, 48620, 65535})
        EXPECT_FALSE(outsidePortRange(port)) << port;
}

// A readable status needs an object whose "app" and "state" are strings, with keys matched
// case-sensitively. A version that is absent or null reads as nothing, a version of any other
// non-string type makes the whole body unreadable, extra members are ignored, and a trailing comma
// fails to parse.
TEST(ServerStatus, DecodingTellsMissingNullAndWrongTypesApart) {
    struct Case {
        const char* body;
        bool readable;
        std::optional<std::string> version;
    } cases[] = {
        {R"({"app":"velmorant","state":"running"})", true, std::nullopt},
        {R"({"app":"velmorant","state":"running","version":null,"extra":[1]})", true, std::nullopt},
        {R"({"app":"velmorant","state":"signed_out","version":"2.1"})", true, "2.1"},
        {R"({"app":"velmorant","state":"running","version":3})", false, std::nullopt},
        {R"({"app":"velmorant"})", false, std::nullopt},
        {R"({"app":"velmorant","state":null})", false, std::nullopt},
        {R"({"app":1,"state":"running"})", false, std::nullopt},
        {R"({"App":"velmorant","State":"running"})", false, std::nullopt},
        {R"(["velmorant"])", false, std::nullopt},
        {"", false, std::nullopt},
        {R"({"app":"velmorant","state":"running",})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto status = decodeServerStatus(c.body);
        EXPECT_EQ(status.has_value(), c.readable) << c.body;
        if (status) {
            // The version is compared only when the body decoded.
            EXPECT_EQ(status->version, c.version) << c.body;
        }
    }
}

}  // namespace
}  // namespace velmorant
