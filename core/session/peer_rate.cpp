/*
 * Implements the token bucket as an amount of time: elapsed time is added as credit up to a cap,
 * and an admitted item spends one interval of it. At 20 per second with a burst of 50, an item
 * costs 50 ms and the cap is 2.5 s.
 */
#include "session/peer_rate.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace varnik::session {

TokenBucket::TokenBucket(RateLimit limit)
    : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) /
                std::max<std::uint32_t>(limit.per_second, 1)),
      capacity_(interval_ * std::max<std::uint32_t>(limit.burst, 1)),
      credit_(capacity_) {}

bool TokenBucket::admit(Clock::time_point now) {
    if (started_ && now > last_) {
        credit_ = std::min(capacity_, credit_ + (now - last_));
    }
    if (!started_ || now > last_) {
        last_ = now;
        started_ = true;
    }
    if (credit_ < interval_) {
        return false;
    }
    credit_ -= interval_;
    return true;
}

bool TokenBucket::full(Clock::time_point now) const {
    if (!started_ || now <= last_) {
        return credit_ >= capacity_;
    }
    return credit_ + (now - last_) >= capacity_;
}

bool PeerRateGuard::admit(TokenBucket::Clock::time_point now) {
    // Must come before admit, which spends credit and would leave the bucket short of full.
    if (bucket_.full(now)) {
        dropping_ = false;
    }
    if (bucket_.admit(now)) {
        return true;
    }
    if (!dropping_) {
        dropping_ = true;
        spdlog::warn("{}", message_);
    }
    return false;
}

}  // namespace varnik::session
