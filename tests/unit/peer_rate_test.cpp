#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/peer_rate.hpp"
#include "support/log_capture.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// How many of `count` items offered at once at `at` pass.
int admitted(TokenBucket& bucket, Clock::time_point at, int count) {
    int passed = 0;
    for (int i = 0; i < count; ++i) {
        passed += bucket.admit(at) ? 1 : 0;
    }
    return passed;
}

// A fake clock: every step is a moment after the start, and what passes then.
TEST(TokenBucketTest, BurstThenRateThenRefill) {
    const Clock::time_point start{};
    struct Step {
        const char* label;
        std::chrono::milliseconds at;
        int offered;
        int passed;
    };
    // 20 a second (one per 50 ms), 50 at once.
    const Step steps[] = {
        {"a full bucket lets the burst through, no more", 0ms, 80, 50},
        {"nothing has come back at the same moment", 0ms, 5, 0},
        {"49 ms is not yet worth a token", 49ms, 3, 0},
        {"50 ms is", 50ms, 3, 1},
        {"one second brings 20", 1050ms, 100, 20},
        {"a clock going back gives nothing", 1000ms, 5, 0},
        {"a long quiet spell fills it to the burst only", 3600s, 1000, 50},
    };
    TokenBucket bucket(RateLimit{20, 50});
    for (const Step& step : steps) {
        EXPECT_EQ(admitted(bucket, start + step.at, step.offered), step.passed) << step.label;
    }
}

TEST(TokenBucketTest, LastingRateIsHeldOverManySmallSteps) {
    // Offers every 10 ms for ten seconds: the burst plus the rate times the time, no more.
    TokenBucket bucket(RateLimit{5, 20});
    const Clock::time_point start{};
    int passed = 0;
    for (int tick = 0; tick <= 1000; ++tick) {
        passed += bucket.admit(start + tick * 10ms) ? 1 : 0;
    }
    EXPECT_EQ(passed, 20 + 5 * 10);
}

int admitted_by(PeerRateGuard& guard, Clock::time_point at, int count) {
    int passed = 0;
    for (int i = 0; i < count; ++i) {
        passed += guard.admit(at) ? 1 : 0;
    }
    return passed;
}

TEST(PeerRateGuardTest, LogsOncePerFlood) {
    test::LogCapture log;
    PeerRateGuard guard(RateLimit{1, 2}, "dropping chat from the peer: too many lines");
    const Clock::time_point start{};
    std::vector<bool> passed;
    for (int i = 0; i < 10; ++i) {
        passed.push_back(guard.admit(start));
    }
    EXPECT_EQ(passed, (std::vector<bool>{true, true, false, false, false, false, false, false,
                                         false, false}));
    EXPECT_EQ(log.count("warning dropping chat from the peer: too many lines"), 1u);
    // A flood that goes on lets one through a second and is not logged again.
    for (int second = 1; second <= 5; ++second) {
        EXPECT_TRUE(guard.admit(start + second * 1s));
        EXPECT_FALSE(guard.admit(start + second * 1s));
    }
    EXPECT_EQ(log.count("dropping chat from the peer"), 1u);
    // After a pause that fills the bucket, the next flood is told once more.
    EXPECT_EQ(admitted_by(guard, start + 60s, 10), 2);
    EXPECT_EQ(log.count("dropping chat from the peer"), 2u);
}

}  // namespace
}  // namespace varnik::session
