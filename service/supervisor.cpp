#include "supervisor.hpp"

namespace varnik::service {
namespace {

struct Child {
    std::unique_ptr<ChildProcess> process;
    SessionId session = 0;
};

// One round: keep a child that lives in the active session; otherwise end it and start the
// app in the active session, if there is one.
void supervise_round(SessionPlatform& platform, std::optional<Child>& child) {
    if (child) {
        if (child->process->running() && platform.active_session() == child->session) {
            return;
        }
        child->process->terminate();
        child.reset();
    }
    const std::optional<SessionId> session = platform.active_session();
    if (!session) {
        return;
    }
    if (auto process = platform.start_app(*session)) {
        child = Child{std::move(process), *session};
    }
}

}  // namespace

SupervisorEnd supervise(SessionPlatform& platform, StopSignal& stop, ServiceLog& log,
                        std::chrono::milliseconds interval) {
    if (!platform.app_present()) {
        log.write(platform_log_category, app_missing_text);
        return SupervisorEnd::app_missing;
    }
    std::optional<Child> child;
    do {
        supervise_round(platform, child);
    } while (!stop.wait_for_stop(interval));
    if (child) {
        child->process->terminate();
    }
    return SupervisorEnd::stopped;
}

}  // namespace varnik::service
