#pragma once

// The viewer's pointer and keys in the active phase: each input command goes to the host as an
// Input message.

#include <memory>

#include "session/active_phase.hpp"

namespace varnik::session {

std::unique_ptr<Feature> make_viewer_input(SessionCore& core);

}  // namespace varnik::session
