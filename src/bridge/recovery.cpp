// Hiding an app restart from the client: find the app again, open a fresh
// session by replaying the client's "initialize", and send the message again.
#include <chrono>

#include "bridge/bridge.hpp"
#include "bridge/messages.hpp"
#include "startup/config.hpp"

namespace velmorant {

namespace asio = boost::asio;
using WallClock = std::chrono::system_clock;

asio::awaitable<void> Bridge::recover(std::string_view message, const std::optional<std::string>& id,
                                      bool replayInitialize, std::string firstFailure) {
    if (!co_await reconnect(replayInitialize)) {
        sendError(id, firstFailure);
        co_return;
    }
    log(bridgeText::reconnectedAfter(firstFailure));
    if (co_await abandoned()) co_return;  // cancelled by the client meanwhile
    // Sent once more only: a second failure is answered, not recovered.
    if (auto secondFailure = co_await forward(message, id)) sendError(id, *secondFailure);
}

asio::awaitable<bool> Bridge::reconnect(bool replay) {
    if (standalonePump) standalonePump->cancel();
    standalonePump.reset();
    sessionID.reset();

    bool relaunched = false;
    WallClock::time_point deadline{};
    std::optional<std::pair<std::int64_t, ServerStatus>> found;
    for (;;) {
        found = co_await host_.scanOnce();
        if (found) break;
        if (!relaunched) {
            // Relaunched whatever auto-launch says: the app was there before.
            log(bridgeText::relaunching);
            host_.launchHostApp();
            deadline = WallClock::now() +
                       std::chrono::duration_cast<WallClock::duration>(host_.settings().timings.recoveryWindow);
            relaunched = true;
        }
        co_await host_.pause();
        if (!(WallClock::now() < deadline)) co_return false;
    }
    const auto& [port, status] = *found;
    if (status.state != "running") co_return false;

    if (auto found = parseLoopbackUrl(endpointText(port), port)) endpoint = std::move(*found);
    // The failed message is the client's own "initialize": sending it again
    // opens the session.
    if (!replay) co_return true;
    if (!lastInitialize) co_return false;
    if (!co_await replayInitialize()) co_return false;

    if (auto [error, answer] = co_await http_.open(mcpPost(bridgeText::initializedNotification), mcpTimeout());
        !error) {
        co_await answer->drain();
    }

    startStandalonePump();
    for (const auto announcement : bridgeText::listChanged) emit(announcement);
    co_return sessionID.has_value();
}

// Sends the stored "initialize" byte for byte and reads its answer through
// without keeping or relaying it. False when the app refused or failed.
asio::awaitable<bool> Bridge::replayInitialize() {
    const std::string initialize = *lastInitialize;
    auto [error, answer] = co_await http_.open(mcpPost(initialize), mcpTimeout());
    if (error || answer->status() >= 400) co_return false;
    if (auto session = answer->header("Mcp-Session-Id")) sessionID = std::string(*session);
    co_return !co_await answer->drain();
}

}  // namespace velmorant
