#pragma once

// The host's side of remote control in the active phase: the viewer's pointer and keys replayed
// on this desktop, in the order they arrive, while the viewer was granted control and the screen
// is shared, and nothing at all otherwise: without a share the host's user cannot see that
// somebody works their desktop. When the share stops, and when the session ends, whatever the
// viewer still held down (a connection lost while Ctrl was pressed) is let go, so that the host's
// keyboard is never left stuck; at the end the input target is emptied too.

#include <memory>

#include "session/active_phase.hpp"
#include "session/host_screen.hpp"

namespace varnik::session {

// The input feature, told by the screen when its share starts and stops.
class HostInput : public Feature, public ShareWatcher {};

std::unique_ptr<HostInput> make_host_input(const Admission& admission);

}  // namespace varnik::session
