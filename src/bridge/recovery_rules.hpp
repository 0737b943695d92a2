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
    foundWithoutSession,     // found, for a client of the stateless revision: nothing to replay
    replayRefused,           // the replayed "initialize" failed in transport, or got 400 or above
    replayBroken,            // the answer to the replayed "initialize" broke off
    replayedWithoutSession,  // replayed, but the app named no session
    replayedWithSession,     // replayed: a fresh session is open
};

// How the message that started the recovery failed.
enum class FailureKind {
    sessionLost,  // the app answered 404: it does not know the session
    unreachable,  // no answer began: the connection, the send or the wait for the head failed
    answerBroke,  // an answer below 400 began, then broke off: the app may have done the work
};

struct RecoveryPlan {
    // A new standalone stream, then the three list_changed announcements.
    bool restartStream = false;
    // The failed message goes out once more; otherwise it is answered with
    // the failure text that started the recovery.
    bool resend = false;
};

// A message reaches the app at most twice: the recovery's one resend, logged.
// A message whose answer had begun is never sent again; the recovery still
// runs, so the next message finds a session.
constexpr RecoveryPlan planRecovery(ReconnectOutcome outcome, FailureKind failure) {
    const bool resendable = failure != FailureKind::answerBroke;
    switch (outcome) {
        case ReconnectOutcome::initializeToResend:
            // Its own answer opens the session, and with it the stream.
            return {false, resendable};
        case ReconnectOutcome::foundWithoutSession:
            // Its messages need no session: each goes out again as it is,
            // and nothing is announced (the revision's clients subscribe).
            return {false, resendable};
        case ReconnectOutcome::replayedWithoutSession: return {true, false};
        case ReconnectOutcome::replayedWithSession: return {true, resendable};
        case ReconnectOutcome::appNotFound:
        case ReconnectOutcome::appNotRunning:
        case ReconnectOutcome::noStoredInitialize:
        case ReconnectOutcome::replayRefused:
        case ReconnectOutcome::replayBroken: break;
    }
    return {false, false};
}

}  // namespace velmorant
