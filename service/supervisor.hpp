#pragma once
// The host service's supervising loop: keeps one instance of the desktop app running in the
// session of whoever is at the console. Every `interval` it checks its child; a child that has
// ended, or that runs in a session that is no longer the active one, is ended and a new one is
// started in the active session. The platform's part (sessions, starting and ending processes,
// waiting for a stop) sits behind the small interfaces below, so that the loop itself runs
// anywhere and is tested with fakes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace varnik::service {

// A console session's id as the platform numbers them.
using SessionId = std::uint32_t;

// One started app instance. Destroying it does not end the process, terminate() does.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    // Still running (checked without waiting).
    virtual bool running() = 0;
    // Ends the process; one that has already exited is unaffected.
    virtual void terminate() = 0;
};

class SessionPlatform {
  public:
    virtual ~SessionPlatform() = default;
    // Whether the app's executable exists where the service expects it.
    virtual bool app_present() = 0;
    // The session of the user at the console; nothing while nobody is there.
    virtual std::optional<SessionId> active_session() = 0;
    // Starts the app as the user of `session`; nothing when that fails (no user token, the
    // start itself failed), to be tried again next round.
    virtual std::unique_ptr<ChildProcess> start_app(SessionId session) = 0;
};

// How the loop learns that it should stop.
class StopSignal {
  public:
    virtual ~StopSignal() = default;
    // Waits up to `limit`; true as soon as a stop has been asked for (also when it was asked
    // before the call).
    virtual bool wait_for_stop(std::chrono::milliseconds limit) = 0;
};

// Where the loop's few log lines go: category and message.
class ServiceLog {
  public:
    virtual ~ServiceLog() = default;
    virtual void write(std::string_view category, std::string_view message) = 0;
};

enum class SupervisorEnd {
    stopped,      // asked to stop; the child, if any, was ended
    app_missing,  // the app's executable is not there; nothing was started
};

inline constexpr std::chrono::milliseconds supervise_interval{2000};

inline constexpr std::string_view platform_log_category = "varnik_service::platform";
inline constexpr std::string_view app_missing_text =
    "the app executable was not found next to the service";

// Runs the loop until `stop` says so, one round at once and then one every `interval`.
SupervisorEnd supervise(SessionPlatform& platform, StopSignal& stop, ServiceLog& log,
                        std::chrono::milliseconds interval = supervise_interval);

}  // namespace varnik::service
