#pragma once
// What a person reads when a session ends. The core's code says what failed; where the same code
// stands for different things, the role and the phase the session had reached tell them apart
// (a host whose invite ran out and a viewer whom no host answered both get the network code, and
// the core says whether the viewer heard anything from the host at all; a
// refusal is the same code whether the host declined or let the time run out).

#include <QString>

#include <chrono>
#include <optional>

#include "features/connection/domain/session_state.hpp"

namespace varnik::app {

// How long a host has to approve a request; the core refuses the viewer when it passes. The
// core's default, which the app does not change.
inline constexpr std::chrono::seconds approvalTimeout{120};

struct SessionEnd {
    SessionRole role = SessionRole::host;
    // The last phase before `closed`.
    SessionPhase lastPhase = SessionPhase::idle;
    // The session's error code; absent for a normal end.
    std::optional<QString> code;
    // This side's user pressed Reject.
    bool declinedHere = false;
    // How long the request waited for the host's decision before the end; absent when the
    // session never got there.
    std::optional<std::chrono::milliseconds> approvalWait;
    // The viewer's search heard nothing at all from the host: no probe, no datagram from its
    // addresses, no LAN answer.
    bool peerUnheard = false;
};

// The host's invite ran out before any viewer reached it; a new code is what helps.
bool inviteExpired(const SessionEnd& end);

// The sentence for an ended session with an error code, in the current language; empty for a
// normal end. A refusal still never tells the viewer why, only that the time ran out when the
// viewer itself waited the whole approval time.
QString sessionEndText(const SessionEnd& end);

}  // namespace varnik::app
