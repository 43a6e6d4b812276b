#pragma once

// The viewer's screen in the active phase: each ScreenStarted gets a receiver for its stream,
// ScreenStopped lets go of it, and the decoding thread lives as long as the phase.

#include <memory>

#include "session/active_phase.hpp"

namespace varnik::session {

std::unique_ptr<Feature> make_viewer_screen(SessionCore& core);

}  // namespace varnik::session
