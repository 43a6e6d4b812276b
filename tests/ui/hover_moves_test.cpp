// The thinning of a hovering pointer's moves, driven by a simulated clock: a caller that sends
// what `moved` returns and flushes the held move when it falls due, as the screen view does.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "features/connection/presentation/hover_moves.hpp"

namespace varnik::app {
namespace {

using namespace std::chrono_literals;
using Time = HoverMoves::Clock::time_point;

struct Sent {
    QPointF at;
    Time when;
};

// Feeds the moves, one per `step`, and flushes a held move as soon as it is due.
class Driver {
  public:
    void hover(QPointF at, bool onPicture, std::chrono::microseconds step) {
        now += step;
        flushDue();
        if (const auto move = moves.moved(at, onPicture, now)) {
            sent.push_back({*move, now});
        }
    }
    // Lets time run until nothing is held.
    void settle() {
        if (const auto due = moves.due()) {
            now = std::max(now, *due);
        }
        flushDue();
    }

    HoverMoves moves;
    Time now{1000s};
    std::vector<Sent> sent;

  private:
    void flushDue() {
        if (const auto due = moves.due(); due && *due <= now) {
            if (const auto move = moves.flush(*due)) {
                sent.push_back({*move, *due});
            }
        }
    }
};

TEST(HoverMovesTest, AFastCircleSendsAtMostOneMovePerIntervalEndingAtTheLastPosition) {
    struct Case {
        const char* name;
        std::chrono::microseconds step;
    };
    for (const Case c : {Case{"1000 moves a second", 1ms}, Case{"4000 moves a second", 250us},
                         Case{"every 7 ms", 7ms}, Case{"every 9 ms", 9ms}}) {
        SCOPED_TRACE(c.name);
        Driver driver;
        QPointF last;
        constexpr int count = 2000;
        for (int i = 0; i < count; ++i) {
            const double angle = i * 0.01;
            last = QPointF(0.5 + 0.4 * std::cos(angle), 0.5 + 0.4 * std::sin(angle));
            driver.hover(last, true, c.step);
        }
        driver.settle();
        ASSERT_FALSE(driver.sent.empty());
        EXPECT_EQ(driver.sent.back().at, last);
        for (std::size_t i = 1; i < driver.sent.size(); ++i) {
            EXPECT_GE(driver.sent[i].when - driver.sent[i - 1].when, HoverMoves::interval) << i;
        }
        // Slower pointers than the interval lose nothing.
        if (c.step >= HoverMoves::interval) {
            EXPECT_EQ(driver.sent.size(), std::size_t(count));
        }
    }
}

TEST(HoverMovesTest, OffThePictureOnlyTheFirstMoveToTheEdgeGoes) {
    Driver driver;
    driver.hover({0.3, 0.3}, true, 10ms);
    driver.hover({0.0, 0.4}, false, 10ms);
    driver.hover({0.0, 0.5}, false, 10ms);
    driver.hover({0.0, 0.6}, false, 10ms);
    driver.hover({0.2, 0.6}, true, 10ms);
    driver.settle();
    ASSERT_EQ(driver.sent.size(), 3u);
    EXPECT_EQ(driver.sent[0].at, QPointF(0.3, 0.3));
    EXPECT_EQ(driver.sent[1].at, QPointF(0.0, 0.4));
    EXPECT_EQ(driver.sent[2].at, QPointF(0.2, 0.6));
}

TEST(HoverMovesTest, AMoveSentWithAPressDropsTheHeldOneAndStartsTheInterval) {
    Driver driver;
    driver.hover({0.1, 0.1}, true, 10ms);
    driver.hover({0.2, 0.2}, true, 1ms);  // held
    const Time pressAt = driver.now;
    EXPECT_TRUE(driver.moves.sendOther({0.3, 0.3}, pressAt));
    EXPECT_FALSE(driver.moves.due());
    driver.hover({0.4, 0.4}, true, 1ms);  // within the interval of the press's move: held
    driver.settle();
    // A press where the last move went needs no move of its own.
    EXPECT_FALSE(driver.moves.sendOther({0.4, 0.4}, driver.now + 1s));
    ASSERT_EQ(driver.sent.size(), 2u);
    EXPECT_EQ(driver.sent[1].at, QPointF(0.4, 0.4));
    EXPECT_EQ(driver.sent[1].when, pressAt + HoverMoves::interval);
}

}  // namespace
}  // namespace varnik::app
