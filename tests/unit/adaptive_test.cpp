/*
 * Feeds AdaptiveState made-up frame times and checks when it changes quality and frame rate. The
 * state is built from two ceilings, which after clamping are also its starting values, and it
 * learns of time through update(), so nothing here sleeps. Three slow frames in a row cost one
 * step down, quality first and then frame rate; thirty fast ones in a row earn one step up, in the
 * opposite order. The counts live in the state, so successive feed() calls in a test build on one
 * another.
 */
#include "session/adaptive.hpp"

#include <gtest/gtest.h>

namespace varnik::session {
namespace {

using std::chrono::milliseconds;

void feed(AdaptiveState& state, milliseconds elapsed, int times) {
    for (int i = 0; i < times; ++i) {
        state.update(elapsed);
    }
}

TEST(AdaptiveState, CeilingsAreClampedAndStartingValues) {
    struct Case {
        std::uint8_t fps, quality, max_fps, max_quality;
    };
    // Frame rate is held to 5..60 and quality to 20..100, so a request for 2 fps starts at 5 and
    // one for quality 150 starts at 100.
    for (auto c :
         {Case{30, 70, 30, 70}, Case{2, 150, 5, 100}, Case{255, 0, 60, 20}, Case{5, 20, 5, 20}}) {
        AdaptiveState state(c.fps, c.quality);
        EXPECT_EQ(state.max_fps(), c.max_fps);
        EXPECT_EQ(state.max_quality(), c.max_quality);
        EXPECT_EQ(state.fps(), c.max_fps);
        EXPECT_EQ(state.quality(), c.max_quality);
    }
}

TEST(AdaptiveState, SlowThresholdIsOneAndAHalfIntervals) {
    // At 30 fps the interval is 33 ms: 50 ms is slow (50 > 49.5), 49 ms is not.
    AdaptiveState state(30, 70);
    feed(state, milliseconds(49), 3);
    EXPECT_EQ(state.quality(), 70);
    feed(state, milliseconds(50), 3);
    EXPECT_EQ(state.quality(), 60);
    EXPECT_EQ(state.fps(), 30);
}

TEST(AdaptiveState, SlowFramesLowerQualityThenFrameRate) {
    AdaptiveState state(30, 70);
    feed(state, milliseconds(1000), 3 * 5);  // 70 → 60 → 50 → 40 → 30 → 20
    EXPECT_EQ(state.quality(), 20);
    EXPECT_EQ(state.fps(), 30);
    feed(state, milliseconds(1000), 3);
    EXPECT_EQ(state.fps(), 24);
    // A step down keeps four fifths, rounded down: 24 gives 19, 19 gives 15, 7 gives 5. The last 5
    // is the floor, since four fifths of 5 would be 4.
    for (int expected : {19, 15, 12, 9, 7, 5, 5}) {
        feed(state, milliseconds(1000), 3);
        EXPECT_EQ(state.fps(), expected);
    }
    EXPECT_EQ(state.quality(), 20);
}

TEST(AdaptiveState, FastFramesRaiseFrameRateThenQuality) {
    AdaptiveState state(30, 70);
    feed(state, milliseconds(1000), 3 * 5 + 3);  // quality 20, fps 24
    ASSERT_EQ(state.fps(), 24);
    feed(state, milliseconds(1), 29);
    EXPECT_EQ(state.fps(), 24);
    feed(state, milliseconds(1), 1);
    EXPECT_EQ(state.fps(), 30);  // 24 * 5 / 4 + 1 = 31, capped
    for (int expected : {25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 70}) {
        feed(state, milliseconds(1), 30);
        EXPECT_EQ(state.quality(), expected);
    }
    EXPECT_EQ(state.fps(), 30);
}

TEST(AdaptiveState, InterruptionsResetTheCounts) {
    AdaptiveState state(30, 60);
    feed(state, milliseconds(1000), 3);  // quality 50
    // 29 fast, then a slow one, then 29 fast: no step up.
    feed(state, milliseconds(1), 29);
    feed(state, milliseconds(1000), 1);
    feed(state, milliseconds(1), 29);
    EXPECT_EQ(state.quality(), 50);
    // A frame between the thresholds resets both counts.
    feed(state, milliseconds(1000), 2);
    feed(state, milliseconds(30), 1);
    feed(state, milliseconds(1000), 2);
    EXPECT_EQ(state.quality(), 50);
    // Without the reset by the 30 ms frame, the 1 + 29 fast frames around it would already add up
    // to a step.
    feed(state, milliseconds(1), 1);
    feed(state, milliseconds(30), 1);
    feed(state, milliseconds(1), 29);
    EXPECT_EQ(state.quality(), 50);
    feed(state, milliseconds(1), 1);
    EXPECT_EQ(state.quality(), 55);
}

TEST(AdaptiveState, AtBothFloorsSlowFramesChangeNothing) {
    AdaptiveState state(5, 20);
    feed(state, milliseconds(1000), 3);  // slow at 5 fps (interval 200 ms), but both at floor
    EXPECT_EQ(state.fps(), 5);
    EXPECT_EQ(state.quality(), 20);
}

}  // namespace
}  // namespace varnik::session
