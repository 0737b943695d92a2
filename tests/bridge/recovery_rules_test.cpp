// What a recovery leaves the client with, for each way a reconnect can end.
#include <gtest/gtest.h>

#include "bridge/recovery_rules.hpp"

namespace velmorant {
namespace {

TEST(RecoveryRules, EachReconnectOutcomeDecidesStreamAnnouncementsAndResend) {
    using O = ReconnectOutcome;
    struct Case {
        O outcome;
        bool restartStream, resend;
    } cases[] = {
        {O::appNotFound, false, false},
        {O::appNotRunning, false, false},
        // The resent "initialize" opens the session and the stream itself.
        {O::initializeToResend, false, true},
        {O::noStoredInitialize, false, false},
        {O::replayRefused, false, false},
        {O::replayBroken, false, false},
        // Announced, but without a session the message gets the first failure.
        {O::replayedWithoutSession, true, false},
        {O::replayedWithSession, true, true},
    };
    for (const auto& c : cases) {
        const auto plan = planRecovery(c.outcome);
        EXPECT_EQ(plan.restartStream, c.restartStream) << static_cast<int>(c.outcome);
        EXPECT_EQ(plan.resend, c.resend) << static_cast<int>(c.outcome);
    }
}

}  // namespace
}  // namespace velmorant
