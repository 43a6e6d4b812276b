#pragma once

// The session layer carries the desktop's input events unchanged.
#include "desktop/input_event.hpp"

namespace varnik::session {

using desktop::InputEvent;
using desktop::KeyDown;
using desktop::KeyUp;
using desktop::MouseButton;
using desktop::MouseMove;
using desktop::MouseScroll;

}  // namespace varnik::session
