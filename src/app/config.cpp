/*
 * Builds the Config from environment variables and provides the port-text helpers it relies on.
 * fromEnvironment parses VELMORANT_MCP_PORT with parsePort. When that fails and the value is not
 * an unfilled placeholder, portRefusal classifies the same text so that the user can be told why
 * it was ignored. portRefusal assumes parsePort has already refused the text, which is why digits
 * alone mean too large.
 */
#include "app/config.hpp"

namespace velmorant {

PortList candidatePorts() {
    PortList ports;
    for (std::int64_t offset = 0; offset < 10; ++offset) ports.push_back(48620 + offset);
    return ports;
}

std::optional<std::int64_t> parsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Accumulated as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    // Each step computes value*10-digit with overflow checks: "42" goes 0, -4, -42 and is then
    // negated to 42; "-9223372036854775808" stays at INT64_MIN, while the same digits without a
    // sign fail because the positive value does not fit.
    for (char c : text) {
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value))
            return std::nullopt;
    }
    if (!negative) {
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

bool isUnfilledSetting(std::string_view text) { return text.starts_with("${") && text.ends_with("}"); }

PortRefusal portRefusal(std::string_view text) {
    for (const char c : text) {
        // A space, tab, line feed, vertical tab, form feed or carriage return anywhere in the text
        // is reported before anything else.
        if (c == ' ' || (c >= '\t' && c <= '\r')) return PortRefusal::hasSpaces;
    }
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return PortRefusal::notANumber;
    for (const char c : text) {
        if (c < '0' || c > '9') return PortRefusal::notANumber;
    }
    return PortRefusal::tooLarge;  // digits only, beyond 64 bits
}

Config Config::fromEnvironment(const Environment& environment) {
    Config config;
    config.diagnostic = environment.has(env::diag);
    config.token = environment.get(env::token).value_or("");
    if (auto port = environment.get(env::port); port && !port->empty()) {
        config.overridePort = parsePort(*port);
        // An empty value and a placeholder both count as unset and set neither field.
        if (!config.overridePort && !isUnfilledSetting(*port)) config.ignoredPort = IgnoredPort{*port, portRefusal(*port)};
    }
    // Only the exact string "1" enables auto-launch; "true" or " 1" does not.
    config.autolaunch = environment.get(env::autolaunch) == std::optional<std::string>("1");
    config.appPath = environment.get(env::appPath);
    return config;
}

}  // namespace velmorant
