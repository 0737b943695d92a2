// What the connector reads of a client message (validity, id, method, kind,
// a single member) agrees with Boost.JSON, and the error object it writes
// back for a request is one line of JSON that carries the very same id.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "client_output.hpp"
#include "check.hpp"
#include "platform/json_message.hpp"
#include "platform/text.hpp"

namespace {

namespace json = boost::json;

json::parse_options strict() {
    json::parse_options options;
    options.max_depth = std::size_t(1) << 20;
    return options;
}

std::optional<json::value> boostParse(std::string_view text, boost::system::error_code& ec) {
    json::value parsed = json::parse(json::string_view(text.data(), text.size()), ec, {}, strict());
    if (ec) return std::nullopt;
    return parsed;
}

// Boost.JSON refuses two kinds of text that are JSON by its grammar: a \u
// escape of a lone surrogate, and an exponent too long to read. This is the
// text with every surrogate escape made U+FFFD, so that only those remain.
std::string withoutSurrogateEscapes(std::string_view text) {
    std::string out(text);
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] != '\\') continue;
        if (out[i + 1] == 'u' && i + 5 < out.size() && (out[i + 2] == 'd' || out[i + 2] == 'D') &&
            std::string_view("89abcdefABCDEF").find(out[i + 3]) != std::string_view::npos && hex(out[i + 4]) &&
            hex(out[i + 5])) {
            out.replace(i + 2, 4, "FFFD");
        }
        ++i;  // the escaped character
    }
    return out;
}

// Equal JSON values. Boost.JSON 1.81 reads some long decimals a few units in
// the last place apart depending on the bytes that follow the number, and
// reads 0e400 as NaN, so the same number text is one value here when it is
// that close, or NaN both times.
bool sameValue(const json::value& a, const json::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double(), y = b.get_double();
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &left = a.get_array(), &right = b.get_array();
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!sameValue(left[i], right[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        const auto &left = a.get_object(), &right = b.get_object();
        if (left.size() != right.size()) return false;
        for (const auto& member : left) {
            const json::value* other = right.if_contains(member.key());
            if (!other || !sameValue(member.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool boostRefusesOnPurpose(std::string_view text, const boost::system::error_code& ec) {
    if (ec == json::error::exponent_overflow) return true;
    boost::system::error_code relaxed;
    return boostParse(withoutSurrogateEscapes(text), relaxed) || relaxed == json::error::exponent_overflow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static velmorant::fuzz::CapturedOutput output;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const auto info = velmorant::inspectMessage(message);
    boost::system::error_code boostError;
    const auto parsed = boostParse(message, boostError);

    VELMORANT_REQUIRE(info || !parsed);
    // One member read on its own (a cancellation's "params", then its
    // "requestId") is the member that the whole message has.
    for (const char* key : {"id", "params", "method"}) {
        const auto member = velmorant::objectMember(message, key);
        if (!info || !info->isObject) {
            VELMORANT_REQUIRE(!member);
            continue;
        }
        if (std::string_view(key) == "id") VELMORANT_REQUIRE(member == info->id);
        if (!parsed) continue;
        VELMORANT_REQUIRE(member.has_value() == parsed->get_object().contains(key));
        if (!member) continue;
        boost::system::error_code ec;
        const auto value = boostParse(*member, ec);
        VELMORANT_REQUIRE(value && sameValue(*value, parsed->get_object().at(key)));
    }
    if (!info) return 0;
    VELMORANT_REQUIRE(parsed || boostRefusesOnPurpose(message, boostError));

    if (parsed) {
        const json::object* object = parsed->if_object();
        VELMORANT_REQUIRE(info->isObject == (object != nullptr));
        if (object) {
            VELMORANT_REQUIRE(info->id.has_value() == object->contains("id"));
            VELMORANT_REQUIRE(info->hasMethod == object->contains("method"));
            VELMORANT_REQUIRE(info->hasResult == object->contains("result"));
            VELMORANT_REQUIRE(info->hasError == object->contains("error"));
            const json::value* method = object->if_contains("method");
            VELMORANT_REQUIRE(info->method.has_value() == (method && method->is_string()));
            if (info->method) VELMORANT_REQUIRE(*info->method == std::string_view(method->get_string()));
        }
        if (info->id) {
            boost::system::error_code ec;
            const auto id = boostParse(*info->id, ec);
            VELMORANT_REQUIRE(id && sameValue(*id, object->at("id")));
        }
    }
    if (!info->id) return 0;

    // The error object for this request: the text is what the app said,
    // which the connector passes on only when it is UTF-8.
    const std::string_view text = velmorant::isValidUtf8(message) ? message : "not UTF-8";
    output.client().sendError(info->id, text);
    const std::string written = output.take();
    VELMORANT_REQUIRE(!written.empty() && written.back() == '\n');
    const std::string_view line(written.data(), written.size() - 1);
    VELMORANT_REQUIRE(line.find('\n') == std::string_view::npos);

    const auto answer = velmorant::inspectMessage(line);
    VELMORANT_REQUIRE(answer && answer->isObject && answer->id == info->id && answer->hasError);
    boost::system::error_code idError;
    const auto id = boostParse(*info->id, idError);
    if (!id) return 0;  // an id that Boost.JSON refuses: checked by our own reader above
    boost::system::error_code ec;
    const auto error = boostParse(line, ec);
    VELMORANT_REQUIRE(error && error->is_object());
    const json::object& object = error->get_object();
    VELMORANT_REQUIRE(object.size() == 3 && object.at("jsonrpc") == "2.0");
    VELMORANT_REQUIRE(sameValue(object.at("id"), *id));
    VELMORANT_REQUIRE(object.at("error").is_object() && object.at("error").get_object().size() == 2);
    VELMORANT_REQUIRE(object.at("error").at("code") == -32000);
    const auto& said = object.at("error").at("message");
    VELMORANT_REQUIRE(said.is_string() && std::string_view(said.get_string()) == text);
    return 0;
}
