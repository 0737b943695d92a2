// Hiding an app restart from the client: find the app again, open a fresh
// session by replaying the client's "initialize", and send the message again.
// One recovery runs at a time; every message that fails while it runs waits
// for it, and so does every message read meanwhile.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/bridge.hpp"
#include "bridge/messages.hpp"
#include "platform/completion.hpp"
#include "platform/std_streams.hpp"
#include "platform/text.hpp"

namespace velmorant {

namespace asio = boost::asio;

asio::awaitable<void> Bridge::recover(const std::shared_ptr<InFlight>& entry, Failure first) {
    for (;;) {
        const auto outcome = co_await recoveryFor(*entry, first);
        if (co_await abandoned()) co_return;  // cancelled by the client meanwhile
        if (!planRecovery(outcome, first.kind).resend) {
            out.sendError(entry->id, first.text);
            co_return;
        }
        log(bridgeText::reconnectedAfter(first.text));
        // Only a subscription is sent again once answered; its fresh
        // acknowledgement clears the mark.
        if (entry->answered) entry->resubscribed = true;
        auto second = co_await forward(entry);
        if (!second) co_return;
        // Sent once more only: a second failure is answered, not recovered.
        // A subscription that was acknowledged again lives on, and a later
        // break of it is a loss of its own.
        const bool livedOn = isSubscription(entry->message) && entry->answered && !entry->resubscribed;
        if (!livedOn) {
            out.sendError(entry->id, second->text);
            co_return;
        }
        first = std::move(*second);
    }
}

asio::awaitable<ReconnectOutcome> Bridge::recoveryFor(const InFlight& message, const Failure& first) {
    if (!recovery_) {
        // A recovery that began after this message went out has opened a
        // fresh session: the message is sent into that one.
        if (message.generation != generation_ && lastRecovery_ == ReconnectOutcome::replayedWithSession)
            co_return *lastRecovery_;
        // A session the app gave is lost from here on, until one opens again.
        if (sessionID()) session_ = LostSession{first.text};
        ++generation_;
        recovery_ = std::make_shared<Recovery>(strand_);
        recoveryStop_ = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(strand_, runRecovery(recovery_, !isInitialize(message.message), message.stateless),
                       asio::bind_cancellation_slot(recoveryStop_->slot(), rethrowAtTop));
    }
    const auto recovery = recovery_;
    while (!recovery->outcome && !co_await abandoned()) co_await recovery->resends.async_wait(errorAsValue);
    co_return recovery->outcome.value_or(ReconnectOutcome::appNotFound);
}

asio::awaitable<void> Bridge::awaitTurn() {
    while ((recovery_ || opening_) && !co_await abandoned()) {
        if (const auto recovery = recovery_) {
            co_await recovery->others.async_wait(errorAsValue);
        } else {
            const auto opening = opening_;
            co_await opening->async_wait(errorAsValue);
        }
    }
}

void Bridge::opened(InFlight& message) {
    if (!message.opens) return;
    message.opens = false;
    if (!opening_) return;
    opening_->cancel();
    opening_.reset();
}

asio::awaitable<void> Bridge::runRecovery(std::shared_ptr<Recovery> recovery, bool replay, bool stateless) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto outcome = co_await reconnect(replay, stateless);
    // Once per recovery, before any answer from the new session.
    if (planRecovery(outcome, FailureKind::sessionLost).restartStream) {
        startStandalonePump();
        for (const auto announcement : bridgeText::listChanged) out.emit(announcement);
    }
    recovery->outcome = outcome;
    lastRecovery_ = outcome;
    recovery_.reset();
    // The failed messages go out again first, then those read meanwhile.
    recovery->resends.cancel();
    recovery->others.cancel();
}

Bridge::Recovery::Recovery(const Strand& strand) : resends(strand), others(strand) {
    resends.expires_at(asio::steady_timer::time_point::max());
    others.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<ReconnectOutcome> Bridge::reconnect(bool replay, bool stateless) {
    cancelStandalonePump();
    standalonePump.reset();
    if (sessionID()) session_ = NoSession{};

    const auto found = co_await app_.findAgain();
    if (!found) co_return ReconnectOutcome::appNotFound;
    if (found->status.state != "running") co_return ReconnectOutcome::appNotRunning;
    endpoint = Endpoint{found->port};
    // The failed message is the client's own "initialize": sending it again
    // opens the session.
    if (!replay) co_return ReconnectOutcome::initializeToResend;
    // A client of the stateless revision never sends "initialize": every
    // message carries what the app needs.
    if (!lastInitialize) co_return stateless ? ReconnectOutcome::foundWithoutSession : ReconnectOutcome::noStoredInitialize;
    if (const auto failed = co_await replayInitialize()) co_return *failed;
    if (auto [error, answer] = co_await http_.open(mcpPost(bridgeText::initializedNotification), mcpTimeout());
        !error) {
        co_await answer->drain();
    }
    co_return sessionID() ? ReconnectOutcome::replayedWithSession : ReconnectOutcome::replayedWithoutSession;
}

// Sends the stored "initialize" byte for byte and reads its answer through
// without relaying it, keeping only the protocol version it settles on (an
// updated app may settle on another). Nothing when it went through.
asio::awaitable<std::optional<ReconnectOutcome>> Bridge::replayInitialize() {
    const std::string initialize = *lastInitialize;
    auto [error, answer] = co_await http_.open(mcpPost(initialize, true), mcpTimeout());
    if (error || answer->status() >= 400) co_return ReconnectOutcome::replayRefused;
    // The app took the replay: with a session or, if it no longer names
    // any, without one, like an app that never did.
    if (auto session = answer->header("Mcp-Session-Id")) {
        session_ = std::string(*session);
    } else {
        session_ = NoSession{};
    }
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
    co_return std::nullopt;
}

}  // namespace velmorant
