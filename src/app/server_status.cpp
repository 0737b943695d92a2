/*
 * Decodes the app's /status body into a ServerStatus by parsing it as strict JSON with Boost.JSON
 * and reading three keys from the top-level object.
 */
#include "app/server_status.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velmorant {

namespace json = boost::json;

std::optional<ServerStatus> decodeServerStatus(std::string_view body) {
    boost::system::error_code ec;
    json::value parsed = json::parse(json::string_view(body.data(), body.size()), ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    const json::object& object = parsed.get_object();

    // Points into the parsed object, or is null when the key is missing or its value is not a
    // string.
    auto text = [&](const char* key) -> const json::string* {
        auto it = object.find(key);
        return it != object.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
    };
    const json::string* app = text("app");
    const json::string* state = text("state");
    if (!app || !state) return std::nullopt;

    ServerStatus status{std::string(*app), std::string(*state), std::nullopt};
    // An absent or null version leaves the field empty; any other non-string, such as 3, refuses
    // the whole body.
    if (auto it = object.find("version"); it != object.end() && !it->value().is_null()) {
        if (!it->value().is_string()) return std::nullopt;
        status.version = std::string(it->value().get_string());
    }
    return status;
}

}  // namespace velmorant
