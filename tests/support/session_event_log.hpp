#pragma once

// A session's updates kept for a test or benchmark on another thread, and the task that pumps
// them there from the session's update channel until Closed.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "session/session_types.hpp"

namespace varnik::testing {

class SessionEventLog {
  public:
    void record(session::SessionEvent e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    // The first update of type E, waiting up to `limit` for it.
    template <typename E>
    std::optional<E> wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<E> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& e : events_) {
                if (const auto* wanted = std::get_if<E>(&e)) {
                    found = *wanted;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<session::SessionEvent> events_;
};

// Records every update of `events` into `log` except those `skip` names, until Closed.
template <typename... Skipped>
asio::awaitable<void> pump_events(std::shared_ptr<session::EventChannel> events,
                                  SessionEventLog& log) {
    for (;;) {
        asio::error_code ec;
        auto e = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        const bool closed = std::holds_alternative<session::event::Closed>(e);
        if (!(std::holds_alternative<Skipped>(e) || ...)) {
            log.record(std::move(e));
        }
        if (closed) {
            co_return;
        }
    }
}

}  // namespace varnik::testing
