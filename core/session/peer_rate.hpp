#pragma once

// Limits on how fast the peer can make this side show something: chat lines and file offers each
// pass through a token bucket of their own, per session. What exceeds the rate is dropped (the
// caller decides how, for example by declining an offer on the wire) and logged once per burst,
// so that a flooding peer can neither swamp the user interface nor the log.

#include <chrono>
#include <cstdint>
#include <string>

namespace varnik::session {

struct RateLimit {
    std::uint32_t per_second = 1;  // the lasting rate
    std::uint32_t burst = 1;       // how many may come at once after a quiet spell
};

// Far above what a person types or drops onto a window, far below what would make the other
// side's user interface stall.
inline constexpr RateLimit chat_rate_limit{20, 50};
inline constexpr RateLimit file_offer_rate_limit{5, 20};

// Admits `per_second` items a second on average and up to `burst` at once; starts full. Time is
// handed in with each item, so any clock can drive it.
class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TokenBucket(RateLimit limit);

    // Whether one more item may pass at `now`; it takes a token when it may. A time earlier than
    // the last one seen counts as no time passed.
    bool admit(Clock::time_point now);
    // Whether it would hold `burst` tokens at `now`: the items have paused long enough.
    bool full(Clock::time_point now) const;

  private:
    std::chrono::nanoseconds interval_;  // what one token is worth
    std::chrono::nanoseconds capacity_;  // `burst` tokens
    std::chrono::nanoseconds credit_;
    Clock::time_point last_{};
    bool started_ = false;
};

// A token bucket that logs `message` as a warning when it starts dropping; a flood that goes on
// is not logged again until the items have paused long enough to fill the bucket.
class PeerRateGuard {
  public:
    PeerRateGuard(RateLimit limit, std::string message)
        : bucket_(limit), message_(std::move(message)) {}

    bool admit(TokenBucket::Clock::time_point now);

  private:
    TokenBucket bucket_;
    std::string message_;
    bool dropping_ = false;
};

}  // namespace varnik::session
