/*
 * Watches how long the connection has received nothing and tells the session when the peer falls
 * silent and when it is heard again. PeerSilenceWatch runs a side task on the session's strand
 * that wakes periodically and passes the silence so far to a SilenceTracker, which decides whether
 * an event is due; the task logs it and emits it through the core.
 */
#include "session/peer_silence.hpp"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "session/session_core.hpp"

namespace varnik::session {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds peer_silence_threshold(const SessionConfig& config) {
    if (config.peer_silence_after) {
        return *config.peer_silence_after;
    }
    const auto keep_alive = config.transport.keep_alive;
    if (keep_alive.count() > 0) {
        // A third is added so that a peer that is merely idle has time for its keep-alive to
        // arrive: 15 s gives a threshold of 20 s.
        return keep_alive + keep_alive / 3;
    }
    return config.transport.idle_timeout / 3;
}

SilenceTracker::Update SilenceTracker::check(Clock::duration silence) {
    // PeerBack is due only if a silence was reported before, and only once, because the reset
    // forgets it.
    if (silence < threshold_) {
        if (reported_) {
            reported_.reset();
            return event::PeerBack{};
        }
        return {};
    }
    const auto seconds = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(silence).count());
    // Whole seconds are compared, so several checks within one second yield a single event: with a
    // 20 s threshold, 20.1 s reports 20, 20.4 s nothing and 21.0 s reports 21.
    if (reported_ == seconds) {
        return {};
    }
    reported_ = seconds;
    return event::PeerSilent{seconds};
}

namespace {

// Often enough that the count moves on every second and the return shows promptly.
milliseconds check_period(milliseconds threshold) {
    // A 20 s threshold is checked every 250 ms, one of 200 ms every 50 ms.
    return std::clamp(threshold / 4, milliseconds(10), milliseconds(250));
}

class PeerSilenceWatch final : public Feature {
  public:
    explicit PeerSilenceWatch(SessionCore& core) : core_(core) {}

    asio::awaitable<std::expected<void, SessionError>> start() override {
        // Without a connection nothing is watched, and the start still succeeds.
        if (auto connection = core_.network().connection()) {
            watcher_.start(core_.strand(),
                           watch(core_, *connection, peer_silence_threshold(core_.config())));
        }
        co_return std::expected<void, SessionError>{};
    }

    asio::awaitable<void> stop() override { co_await watcher_.stop(); }

  private:
    // The connection and threshold are taken by value, so the coroutine holds its own copies
    // across suspensions; core is a reference and must outlive the task.
    static asio::awaitable<void> watch(SessionCore& core, net::QuicConnection connection,
                                       milliseconds threshold) {
        SilenceTracker tracker(threshold);
        asio::steady_timer timer(core.strand());
        const auto period = check_period(threshold);
        bool silent_logged = false;
        for (;;) {
            timer.expires_after(period);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || connection.is_closed()) {
                co_return;  // stopped, or the session is about to learn the connection ended
            }
            auto due = tracker.check(Clock::now() - connection.last_received());
            if (auto* silent = std::get_if<event::PeerSilent>(&due)) {
                // The event repeats with each new second, but the log gets one line per silence.
                if (!silent_logged) {
                    spdlog::info("nothing heard from the peer seconds={}", silent->seconds);
                    silent_logged = true;
                }
                SessionEvent update = *silent;
                co_await core.emit(std::move(update));
            } else if (std::holds_alternative<event::PeerBack>(due)) {
                spdlog::info("the peer is heard again");
                silent_logged = false;
                SessionEvent update = event::PeerBack{};
                co_await core.emit(std::move(update));
            }
        }
    }

    SessionCore& core_;
    SideTask watcher_;
};

}  // namespace

std::unique_ptr<Feature> make_peer_silence_watch(SessionCore& core) {
    return std::make_unique<PeerSilenceWatch>(core);
}

}  // namespace varnik::session
