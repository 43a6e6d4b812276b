#pragma once

// Telling the user when the peer has gone quiet in the active phase. The connection itself only
// ends after the transport's idle timeout (a minute); long before that, a session whose peer
// sends nothing reports it (PeerSilent with the seconds since the last packet, growing) and
// reports it again when packets flow (PeerBack).
//
// A healthy connection is never quiet for long: besides whatever the session sends, each side
// sends a PING whenever a keep-alive interval passes without sending, and the peer acknowledges
// it at once. So on a healthy but idle connection each side hears something at least about once
// per keep-alive interval, and only a silence clearly beyond that means trouble.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "session/active_phase.hpp"
#include "session/session_config.hpp"

namespace varnik::session {

// The silence after which the peer counts as silent: the configured one, else the keep-alive
// interval and a third of it again (15 s + 5 s = 20 s with the shipped transport; the margin
// covers a lost PING's retransmission and a busy machine), else, with keep-alive off, a third of
// the idle timeout.
std::chrono::milliseconds peer_silence_threshold(const SessionConfig& config);

// The decisions, apart from clocks and timers: fed the current silence at each check, it says
// which update, if any, is due.
class SilenceTracker {
  public:
    using Update = std::variant<std::monostate, event::PeerSilent, event::PeerBack>;

    explicit SilenceTracker(std::chrono::milliseconds threshold) : threshold_(threshold) {}

    // PeerSilent when the silence has reached the threshold and its whole seconds differ from
    // the last reported; PeerBack on the first check below the threshold after that; otherwise
    // nothing.
    Update check(std::chrono::steady_clock::duration silence);

  private:
    std::chrono::milliseconds threshold_;
    std::optional<std::uint32_t> reported_;  // seconds last reported while silent
};

// The feature that checks the connection's last received packet a few times per second and
// emits the updates; both roles add it.
std::unique_ptr<Feature> make_peer_silence_watch(SessionCore& core);

}  // namespace varnik::session
