#pragma once

// The viewer's pointer and keys in the active phase: each input command goes to the host as an
// Input message.

#include <memory>

#include "session/active_phase.hpp"
#include "session/session_core.hpp"

namespace varnik::session {

// TypeText commands go to a host that announced it takes typed text, and nowhere else.
std::unique_ptr<Feature> make_viewer_input(SessionCore& core, const Admission& admission);

}  // namespace varnik::session
