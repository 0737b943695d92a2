// The status body of whatever answers on a candidate port: any bytes are
// either refused or give exactly the strings the body holds.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "check.hpp"
#include "app/server_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = boost::json;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // Bodies the decoder refuses end the run; only an accepted body is checked against a separate
    // parse of the same bytes.
    const auto status = velmorant::decodeServerStatus(body);
    if (!status) return 0;

    boost::system::error_code ec;
    const json::value parsed = json::parse(json::string_view(body.data(), body.size()), ec);
    // An accepted body must itself parse as a JSON object, so the decoder accepts nothing that
    // Boost.JSON would reject.
    VELMORANT_REQUIRE(!ec && parsed.is_object());
    const json::object& object = parsed.get_object();
    // A missing key or a non-string value gives nothing, so the comparison with an absent version
    // also holds.
    auto text = [&](const char* key) -> std::optional<std::string_view> {
        const json::value* value = object.if_contains(key);
        if (!value || !value->is_string()) return std::nullopt;
        return std::string_view(value->get_string());
    };
    VELMORANT_REQUIRE(text("app") == status->app);
    VELMORANT_REQUIRE(text("state") == status->state);
    VELMORANT_REQUIRE(text("version") == status->version);
    const json::value* version = object.if_contains("version");
    // A version that is present must be null or a string, the only cases in which the decoder
    // still yields a status.
    VELMORANT_REQUIRE(!version || version->is_null() || version->is_string());
    return 0;
}
