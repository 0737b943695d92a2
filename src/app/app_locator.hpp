#pragma once
// What the relay needs of the app's whereabouts: a way to find it again once
// it has gone away.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/server_status.hpp"

namespace velmorant {

// The first port that answered a scan, with what it reported.
struct FoundApp {
    std::int64_t port = 0;
    ServerStatus status;
};

class AppLocator {
public:
    virtual ~AppLocator() = default;
    // Looks for the app where startup looked, relaunching it once when the
    // first scan finds nothing and waiting for it within the recovery window.
    // The state is not judged here. Nothing when the window ends.
    virtual boost::asio::awaitable<std::optional<FoundApp>> findAgain() = 0;
};

}  // namespace velmorant
