#pragma once
// Processes on Linux as the service needs them: the app it supervises, and systemctl.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

#include "supervisor.hpp"

namespace varnik::service {

// Signals that ask the service to stop. They are blocked while the service runs (they are
// taken with sigtimedwait) and set back to their defaults in every process it starts.
sigset_t stop_signals();

// Starts `program` with `arguments` (the program's name first) in this process's environment,
// with stop signals unblocked; nothing when it could not be started. Ending it sends SIGTERM,
// waits up to `grace`, and kills it then.
std::unique_ptr<ChildProcess> spawn_child(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds grace);

// Runs `program` (looked up in PATH) and waits for it; its exit status, or nothing when it
// could not be started or did not exit normally.
std::optional<int> run_program(const std::vector<std::string>& arguments);

// The running executable's path.
std::optional<std::filesystem::path> self_path();

// Waits for the stop signals above, which the calling thread must have blocked.
class SignalStop final : public StopSignal {
  public:
    bool wait_for_stop(std::chrono::milliseconds limit) override;

  private:
    bool stopped_ = false;
};

}  // namespace varnik::service
