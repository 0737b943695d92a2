#include "startup/config.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

namespace velmorant {

PortList buildCandidatePorts() {
    PortList ports{};
    for (std::size_t i = 0; i < ports.size(); ++i) ports[i] = 48620 + static_cast<std::int64_t>(i);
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

bool autolaunchAllowed(const Environment& environment) {
    auto value = environment.get(env::autolaunch);
    return value && *value == "1";
}

std::string pairingToken(const Environment& environment) { return environment.get(env::token).value_or(""); }

std::string endpointText(std::int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

std::string statusText(std::int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/status"; }

}  // namespace velmorant

namespace velmorant {

std::optional<boost::urls::url> parseLoopbackUrl(const std::string& text, std::int64_t port) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    // The parser reads "127.0.0.1:-5" as a host with an empty port; under
    // RFC 3986 a port is digits only, so such a text is no URL of that port.
    if (!parsed || !parsed->has_port() || parsed->port() != std::to_string(port)) return std::nullopt;
    return boost::urls::url(*parsed);
}

}  // namespace velmorant
