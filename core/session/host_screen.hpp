#pragma once

// The host's screen in the active phase: sharing on the user's command, the monitor choice, the
// viewer's key-frame requests and the streaming run they steer.

#include <memory>

#include "session/active_phase.hpp"

namespace varnik::session {

// H.264 is used when both sides can (the viewer says so in its Hello).
std::unique_ptr<Feature> make_host_screen(SessionCore& core, const Admission& admission);

}  // namespace varnik::session
