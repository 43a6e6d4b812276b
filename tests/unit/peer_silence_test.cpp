// When a session calls its peer silent and when back: the decisions of SilenceTracker fed with
// the silence at each check, and the threshold taken from the transport's keep-alive.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/peer_silence.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;

// An update as a short text: "" (none), "silent N" or "back".
std::string describe(const SilenceTracker::Update& update) {
    if (const auto* silent = std::get_if<event::PeerSilent>(&update)) {
        return "silent " + std::to_string(silent->seconds);
    }
    return std::holds_alternative<event::PeerBack>(update) ? "back" : "";
}

struct TrackerCase {
    const char* name;
    std::vector<std::chrono::milliseconds> checks;  // the silence at each check
    std::vector<std::string> expected;              // the update due at each check
};

class SilenceTrackerTest : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(SilenceTrackerTest, ReportsSilenceOncePerSecondAndTheReturnOnce) {
    const auto& c = GetParam();
    ASSERT_EQ(c.checks.size(), c.expected.size());
    SilenceTracker tracker(20s);
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
        EXPECT_EQ(describe(tracker.check(c.checks[i])), c.expected[i]) << "check " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, SilenceTrackerTest,
    ::testing::Values(
        // Keep-alives arrive every 15 s on a quiet but healthy connection: never silent.
        TrackerCase{"quiet_healthy_connection", {0ms, 5s, 14'900ms, 19'999ms, 100ms, 15s},
                    {"", "", "", "", "", ""}},
        TrackerCase{"silence_counts_up_each_whole_second",
                    {19s, 20s, 20'250ms, 20'999ms, 21s, 23'500ms},
                    {"", "silent 20", "", "", "silent 21", "silent 23"}},
        TrackerCase{"data_again_is_back_once", {25s, 300ms, 200ms, 25s, 1s},
                    {"silent 25", "back", "", "silent 25", "back"}},
        TrackerCase{"back_only_after_silent", {1s, 0ms}, {"", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerSilenceThreshold, FollowsTheKeepAliveUnlessSetAndTheIdleTimeoutWithoutKeepAlive) {
    struct Case {
        std::chrono::milliseconds keep_alive;
        std::chrono::milliseconds idle_timeout;
        std::optional<std::chrono::milliseconds> configured;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {
        {15s, 60s, std::nullopt, 20s},  // the shipped transport: beyond the 15 s keep-alive
        {300ms, 2s, std::nullopt, 400ms},
        {0ms, 60s, std::nullopt, 20s},  // keep-alive off: a third of the idle timeout
        {15s, 60s, 3s, 3s},
    };
    for (const auto& c : cases) {
        SessionConfig config;
        config.transport.keep_alive = c.keep_alive;
        config.transport.idle_timeout = c.idle_timeout;
        config.peer_silence_after = c.configured;
        EXPECT_EQ(peer_silence_threshold(config), c.expected) << c.keep_alive.count();
    }
}

}  // namespace
}  // namespace varnik::session
