#pragma once
// Where the session controller hands the host's screen: the one picture holder of the app.

#include "features/connection/domain/session_event.hpp"

namespace varnik::app {

class ScreenCanvas {
  public:
    virtual ~ScreenCanvas() = default;
    virtual void apply(const ScreenFrame& frame) = 0;
    virtual void applyImage(const ScreenImage& image) = 0;
    // Forgets the shown and the pending pictures, so a new session never shows an old one.
    virtual void clear() = 0;
};

}  // namespace varnik::app
