// The app's event streams: the bytes are cut into lines however they arrive,
// each line that starts with exactly "data:" gives its payload, and every
// payload that is not blank reaches the client as exactly one line, trimmed.
#include <string>
#include <vector>

#include "bridge/client_message.hpp"
#include "client_output.hpp"
#include "check.hpp"
#include "line_splitter.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static velmorant::fuzz::CapturedOutput output;
    FuzzedDataProvider input(data, size);
    const velmorant::fuzz::Arrival arrival(input);

    std::string expected;
    auto relay = [&](std::string_view line) {
        const auto payload = velmorant::dataPayload(line);
        VELMORANT_REQUIRE(payload.has_value() == line.starts_with("data:"));
        if (!payload) return;
        // The payload is the rest of that very line, not a copy.
        VELMORANT_REQUIRE(payload->data() == line.data() + 5 && payload->size() == line.size() - 5);
        output.client().emitLine(*payload);
        const auto trimmed = velmorant::trimWhitespaceAndNewlines(*payload);
        if (!trimmed.empty()) expected.append(trimmed).append("\n");
    };
    velmorant::fuzz::LineSplitter splitter;
    // The lines of one read are written together before the next read, as
    // the relay does: their views point into the buffer until then.
    for (const auto portion : arrival.portions) {
        splitter.feed(portion, relay);
        output.client().flush();
    }
    splitter.finish(relay);
    output.client().flush();
    VELMORANT_REQUIRE(output.take() == expected);
    return 0;
}
