// What a recovery leaves the client with, for each way a reconnect can end.
#include <gtest/gtest.h>

#include "bridge/recovery_rules.hpp"

namespace velmorant {
namespace {

TEST(RecoveryRules, EachReconnectOutcomeDecidesStreamAnnouncementsAndResend) {
    using O = ReconnectOutcome;
    struct Case {
        O outcome;
        bool restartStream, resend;  // for a message that got no answer, or a 404
    } cases[] = {
        {O::appNotFound, false, false},
        {O::appNotRunning, false, false},
        // The resent "initialize" opens the session and the stream itself.
        {O::initializeToResend, false, true},
        {O::noStoredInitialize, false, false},
        // A client of the stateless revision: no session, nothing announced.
        {O::foundWithoutSession, false, true},
        {O::replayRefused, false, false},
        {O::replayBroken, false, false},
        // Announced, but without a session the message gets the first failure.
        {O::replayedWithoutSession, true, false},
        {O::replayedWithSession, true, true},
    };
    for (const auto& c : cases) {
        for (const auto kind : {FailureKind::sessionLost, FailureKind::unreachable, FailureKind::answerBroke}) {
            const auto plan = planRecovery(c.outcome, kind);
            const auto at = ::testing::Message() << "outcome " << static_cast<int>(c.outcome) << ", failure "
                                                 << static_cast<int>(kind);
            // The stream and the announcements follow the reconnect alone.
            EXPECT_EQ(plan.restartStream, c.restartStream) << at;
            // An answer that had begun may have done the work: never resent.
            EXPECT_EQ(plan.resend, c.resend && kind != FailureKind::answerBroke) << at;
        }
    }
}

}  // namespace
}  // namespace velmorant
