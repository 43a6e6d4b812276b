#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace varnik::net {

// A wake-up for coroutines that wait for a condition kept elsewhere. Waiter and notifier run on the
// same strand, and a waiter checks its condition right before waiting, so no wake-up can fall
// between check and wait. A notify() with nobody waiting is not remembered; every wake-up may be
// spurious, so waiters loop around their condition.
class AsyncSignal {
  public:
    explicit AsyncSignal(const asio::any_io_executor& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}

    // Wakes every waiter. The timer's expiry never changes, so waiters never wake each other.
    void notify() { timer_.cancel(); }

    asio::awaitable<void> wait() {
        (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

  private:
    asio::steady_timer timer_;
};

// Like AsyncSignal, for exactly one waiter at a time, which may give a deadline.
class DeadlineSignal {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineSignal(const asio::any_io_executor& executor) : timer_(executor) {}

    void notify() { timer_.cancel(); }

    // True when notified (or woken spuriously), false when the deadline passed.
    asio::awaitable<bool> wait_until(Clock::time_point deadline) {
        timer_.expires_at(deadline);
        auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return ec == asio::error::operation_aborted;
    }

    asio::awaitable<bool> wait() { return wait_until(Clock::time_point::max()); }

  private:
    asio::steady_timer timer_;
};

}  // namespace varnik::net
