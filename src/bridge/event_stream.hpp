#pragma once
// What the connector keeps of an event stream beyond its "data:" lines: the
// last event id and the reconnection delay the app asked for, so that a
// stream the app ended can be taken up again where it stopped.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmorant {

struct EventStreamCursor {
    // The last "id:" field; an empty one clears it, one holding NUL is ignored.
    std::optional<std::string> lastEventId;
    // The last "retry:" field made of ASCII digits only, in milliseconds,
    // and never more than Timings::retryCeiling, however many digits it has.
    std::optional<std::chrono::milliseconds> retry;

    // Takes the fields of one line of the stream; other lines change nothing.
    void see(std::string_view line);
};

}  // namespace velmorant
