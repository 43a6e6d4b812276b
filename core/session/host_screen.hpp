#pragma once

// The host's screen in the active phase: sharing on the user's command, the monitor choice, the
// viewer's key-frame requests and the streaming run they steer, and the host's sound beside the
// screen while the user lets it go out (SetAudio turns it off and on, also before the share).

#include <memory>

#include "session/active_phase.hpp"

namespace varnik::session {

// Told when a share starts (the user's start, not a change of monitor) and when it stops (the
// user's stop, or the end of the session while sharing).
class ShareWatcher {
  public:
    virtual void share_started() = 0;
    virtual void share_stopped() = 0;

  protected:
    ~ShareWatcher() = default;
};

// H.264 is used when both sides can (the viewer says so in its Hello). `sound`: whether the
// host's sound goes out with a share, as the user chose before the session became active.
// `watcher` must outlive the feature.
std::unique_ptr<Feature> make_host_screen(SessionCore& core, const Admission& admission, bool sound,
                                          ShareWatcher& watcher);

}  // namespace varnik::session
