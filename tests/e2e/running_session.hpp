#pragma once

// Sessions of the test process for end-to-end tests: each runs on the executor it is given (a
// thread inside a network namespace), and its events are recorded for the test to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "session/session_runner.hpp"

namespace varnik::session::e2e_sessions {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ev = event;

constexpr auto patience = 30s;  // the most any step of these tests may take before it fails

// What a test looks at of one event.
struct Seen {
    std::size_t kind = 0;  // the SessionEvent alternative
    std::string text;      // code, peer name, chat text
    std::string sas;
    std::optional<ErrorCode> reason;
    std::uint8_t permissions = 0;
    net::NatType nat = net::NatType::Unknown;
    std::uint32_t seconds = 0;  // PeerSilent
    Clock::time_point at;
};

template <typename E>
constexpr std::size_t kind = SessionEvent(E{}).index();

// "" for no reason, else the code's text.
std::string reason_text(const std::optional<ErrorCode>& reason) {
    return reason ? std::string(to_text(*reason)) : std::string();
}

// A session's events until Closed, kept for the test.
class EventLog {
  public:
    using Observer = std::function<void(const SessionEvent&)>;

    // Sees every event whole, on the session's thread, before it is recorded; set before the
    // session starts.
    void observe(Observer observer) { observer_ = std::move(observer); }

    void record(const SessionEvent& e) {
        if (observer_) {
            observer_(e);
        }
        Seen seen;
        seen.kind = e.index();
        seen.at = Clock::now();
        std::visit(
            [&seen](const auto& v) {
                using E = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<E, ev::InviteReady> ||
                              std::is_same_v<E, ev::AnswerReady>) {
                    seen.text = v.code;
                } else if constexpr (std::is_same_v<E, ev::AwaitingApproval> ||
                                     std::is_same_v<E, ev::AwaitingHost>) {
                    seen.text = v.peer_name;
                    seen.sas = v.sas;
                } else if constexpr (std::is_same_v<E, ev::Active>) {
                    seen.text = v.peer_name;
                    seen.permissions = v.permissions;
                } else if constexpr (std::is_same_v<E, ev::Text>) {
                    seen.text = v.text;
                } else if constexpr (std::is_same_v<E, ev::Closed>) {
                    seen.reason = v.reason;
                } else if constexpr (std::is_same_v<E, ev::AnswerRejected>) {
                    seen.reason = v.reason;
                } else if constexpr (std::is_same_v<E, ev::NetworkInfo>) {
                    seen.nat = v.nat;
                } else if constexpr (std::is_same_v<E, ev::PeerSilent>) {
                    seen.seconds = v.seconds;
                }
            },
            e);
        std::lock_guard lock(mutex_);
        events_.push_back(seen);
        changed_.notify_all();
    }

    // The first event of kind `k` (waiting for it), or nothing.
    std::optional<Seen> wait_for(std::size_t k, std::chrono::milliseconds limit = patience) {
        std::unique_lock lock(mutex_);
        std::optional<Seen> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& e : events_) {
                if (e.kind == k) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<Seen> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Seen> all_of(std::size_t k) {
        std::vector<Seen> found;
        for (const auto& e : events()) {
            if (e.kind == k) {
                found.push_back(e);
            }
        }
        return found;
    }

    bool saw(std::size_t k) { return !all_of(k).empty(); }

  private:
    Observer observer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> events_;
};

asio::awaitable<void> pump(std::shared_ptr<EventChannel> events, std::shared_ptr<EventLog> log) {
    for (;;) {
        asio::error_code ec;
        auto e = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        log->record(e);
        if (std::holds_alternative<ev::Closed>(e)) {
            co_return;
        }
    }
}

// One session of this process, with its events.
class RunningSession {
  public:
    enum class Role { Host, Viewer };

    RunningSession(Role role, asio::any_io_executor executor, SessionConfig config,
                   EventLog::Observer observer = {})
        : log(std::make_shared<EventLog>()) {
        log->observe(std::move(observer));
        started_at = Clock::now();
        started = role == Role::Host ? start_host_session(executor, std::move(config))
                                     : start_viewer_session(executor, std::move(config));
        asio::co_spawn(executor, pump(started.events, log), asio::detached);
    }

    // A session the test left running is closed, so that nothing of it outlives the test.
    ~RunningSession() {
        if (!log->saw(kind<ev::Closed>)) {
            command(command::Close{});
            log->wait_for(kind<ev::Closed>);
        }
    }

    RunningSession(const RunningSession&) = delete;
    RunningSession& operator=(const RunningSession&) = delete;

    bool command(SessionCommand c) {
        return started.handle.commands->try_send(asio::error_code{}, std::move(c));
    }

    // The reason of Closed, waiting for it; "(still running)" when it did not come.
    std::string closed_reason(std::chrono::milliseconds limit = patience) {
        auto closed = log->wait_for(kind<ev::Closed>, limit);
        return closed ? reason_text(closed->reason) : std::string("(still running)");
    }

    StartedSession started;
    std::shared_ptr<EventLog> log;
    Clock::time_point started_at;
};

SessionConfig base_config(const std::string& name, std::vector<std::string> stun_servers) {
    SessionConfig config;
    config.device_name = name;
    config.stun_servers = std::move(stun_servers);
    config.upnp_enabled = false;
    config.lan_discovery = false;
    config.persist_identity = false;
    return config;
}

}  // namespace varnik::session::e2e_sessions
