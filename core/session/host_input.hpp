#pragma once

// The host's side of remote control in the active phase: the viewer's pointer and keys replayed
// on this desktop when the viewer was granted control, in the order they arrive, and nothing at
// all otherwise. When the session ends, whatever the viewer still held down (a connection lost
// while Ctrl was pressed) is let go, so that the host's keyboard is never left stuck, and the
// input target is emptied.

#include <memory>

#include "session/active_phase.hpp"

namespace varnik::session {

std::unique_ptr<Feature> make_host_input(const Admission& admission);

}  // namespace varnik::session
