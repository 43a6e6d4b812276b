#pragma once

// The viewer's sound in the active phase: every audio stream the host opens is read record by
// record and played on the default output device. With sound turned off (at the start or by
// SetAudio) the host's audio streams are refused, and the records of the one being read are
// dropped until sound is turned on again.

#include <memory>

#include "session/active_phase.hpp"

namespace varnik::session {

std::unique_ptr<Feature> make_viewer_audio(SessionCore& core, bool enabled);

}  // namespace varnik::session
