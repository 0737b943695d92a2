// Hiding an app restart from the client: find the app again, open a fresh
// session by replaying the client's "initialize", and send the message again.
#include "bridge/bridge.hpp"
#include "bridge/messages.hpp"
#include "platform/std_streams.hpp"
#include "platform/text.hpp"

namespace velmorant {

namespace asio = boost::asio;

asio::awaitable<void> Bridge::recover(const ClientMessage& message, Failure first) {
    const auto id = answerableId(message);
    // A session the app gave is lost from here on, until one opens again.
    if (sessionID) sessionLostBy_ = first.text;
    const auto plan = planRecovery(co_await reconnect(!isInitialize(message)), first.kind);
    if (plan.restartStream) {
        startStandalonePump();
        for (const auto announcement : bridgeText::listChanged) out.emit(announcement);
    }
    if (!plan.resend) {
        out.sendError(id, first.text);
        co_return;
    }
    log(bridgeText::reconnectedAfter(first.text));
    if (co_await abandoned()) co_return;  // cancelled by the client meanwhile
    // Sent once more only: a second failure is answered, not recovered.
    if (auto second = co_await forward(message)) out.sendError(id, second->text);
}

asio::awaitable<ReconnectOutcome> Bridge::reconnect(bool replay) {
    cancelStandalonePump();
    standalonePump.reset();
    sessionID.reset();

    const auto found = co_await app_.findAgain();
    if (!found) co_return ReconnectOutcome::appNotFound;
    if (found->status.state != "running") co_return ReconnectOutcome::appNotRunning;
    endpoint = Endpoint{found->port};
    // The failed message is the client's own "initialize": sending it again
    // opens the session.
    if (!replay) co_return ReconnectOutcome::initializeToResend;
    if (!lastInitialize) co_return ReconnectOutcome::noStoredInitialize;
    if (const auto failed = co_await replayInitialize()) co_return *failed;
    if (auto [error, answer] = co_await http_.open(mcpPost(bridgeText::initializedNotification), mcpTimeout());
        !error) {
        co_await answer->drain();
    }
    co_return sessionID ? ReconnectOutcome::replayedWithSession : ReconnectOutcome::replayedWithoutSession;
}

// Sends the stored "initialize" byte for byte and reads its answer through
// without relaying it, keeping only the protocol version it settles on (an
// updated app may settle on another). Nothing when it went through.
asio::awaitable<std::optional<ReconnectOutcome>> Bridge::replayInitialize() {
    const std::string initialize = *lastInitialize;
    auto [error, answer] = co_await http_.open(mcpPost(initialize, true), mcpTimeout());
    if (error || answer->status() >= 400) co_return ReconnectOutcome::replayRefused;
    if (auto session = answer->header("Mcp-Session-Id")) storeSession(*session);
    std::optional<std::string> version;
    if (isEventStream(*answer)) {
        error = co_await answer->readLines([&](std::string_view line) {
            const auto payload = dataPayload(line);
            if (payload && !version) version = negotiatedVersion(trimWhitespaceAndNewlines(*payload));
        }, [] {});
    } else {
        std::string body;
        error = co_await answer->readAll(body);
        version = negotiatedVersion(body);
    }
    if (error) co_return ReconnectOutcome::replayBroken;
    protocolVersion_ = version;
    // The app took the replay: with a session or, if it no longer names
    // any, without one, like an app that never did.
    sessionLostBy_.reset();
    co_return std::nullopt;
}

}  // namespace velmorant
