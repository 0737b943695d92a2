#pragma once
// What a recovery leaves the client with, decided from how the reconnect
// ended. The Bridge runs the steps; this table says which of them follow.
namespace velmorant {

// How a reconnect ended.
enum class ReconnectOutcome {
    appNotFound,             // no port answered within the window
    appNotRunning,           // the first port that answered is signed out, or has MCP off
    initializeToResend,      // found, and the failed message is the client's own "initialize"
    noStoredInitialize,      // found, but the client never sent an "initialize" to replay
    replayRefused,           // the replayed "initialize" failed in transport, or got 400 or above
    replayBroken,            // the answer to the replayed "initialize" broke off
    replayedWithoutSession,  // replayed, but the app named no session
    replayedWithSession,     // replayed: a fresh session is open
};

struct RecoveryPlan {
    // A new standalone stream, then the three list_changed announcements.
    bool restartStream = false;
    // The failed message goes out once more; otherwise it is answered with
    // the failure text that started the recovery.
    bool resend = false;
};

constexpr RecoveryPlan planRecovery(ReconnectOutcome outcome) {
    switch (outcome) {
        case ReconnectOutcome::initializeToResend:
            // Its own answer opens the session, and with it the stream.
            return {false, true};
        case ReconnectOutcome::replayedWithoutSession: return {true, false};
        case ReconnectOutcome::replayedWithSession: return {true, true};
        case ReconnectOutcome::appNotFound:
        case ReconnectOutcome::appNotRunning:
        case ReconnectOutcome::noStoredInitialize:
        case ReconnectOutcome::replayRefused:
        case ReconnectOutcome::replayBroken: break;
    }
    return {false, false};
}

}  // namespace velmorant
