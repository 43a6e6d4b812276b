/*
 * Starts processes, ends and reaps them, and takes stop signals by waiting for them. spawn_child()
 * and run_program() prepare a start the same way, but the first hands the pid to a LinuxChild
 * while the second waits for the exit itself. A LinuxChild may use its pid only until waitpid()
 * has collected the exit, which reaped_ records. The set from stop_signals() serves both the spawn
 * attributes and SignalStop, so a change there affects both.
 */
#include "linux/process_linux.hpp"

#include <cerrno>
#include <climits>
#include <ctime>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnik::service {
namespace {

using Clock = std::chrono::steady_clock;

// Blocked and ignored signals stay so across exec. Without these attributes, a child started while
// the stop signals are blocked would inherit that mask, and the SIGTERM from terminate() would
// stay pending.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        const sigset_t defaults = stop_signals();
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

// The pointers borrow from `arguments`, which must stay unchanged until the spawn call returns;
// the closing null marks the array's end.
std::vector<char*> argv_of(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

class LinuxChild final : public ChildProcess {
  public:
    LinuxChild(pid_t pid, std::chrono::milliseconds grace)
        : pid_(pid), pidfd_(int(::syscall(SYS_pidfd_open, pid, 0))), grace_(grace) {}

    ~LinuxChild() override {
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }

    LinuxChild(const LinuxChild&) = delete;
    LinuxChild& operator=(const LinuxChild&) = delete;

    bool running() override {
        if (reaped_) {
            return false;
        }
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == 0) {
            return true;
        }
        // ECHILD means there is no such child left to wait for, so it counts as ended; after any
        // other error it still counts as running.
        reaped_ = done == pid_ || (done < 0 && errno == ECHILD);
        return !reaped_;
    }

    void terminate() override {
        // running() also reaps, and a reaped pid may already belong to another process, so no
        // signal is sent once it reports false.
        if (!running()) {
            return;
        }
        ::kill(pid_, SIGTERM);
        if (!exits_within(grace_)) {
            ::kill(pid_, SIGKILL);
        }
        // An exited process keeps its pid as a zombie until this wait collects it.
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

  private:
    // Waits on the process's descriptor, which becomes readable when it exits.
    bool exits_within(std::chrono::milliseconds limit) {
        // Without a descriptor there is no grace period: terminate() goes straight on to SIGKILL.
        if (pidfd_ < 0) {
            return false;
        }
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Counted in whole milliseconds: with 0.4 ms left the count is 0 and the wait ends.
            if (left.count() <= 0) {
                return false;
            }
            pollfd waited{.fd = pidfd_, .events = POLLIN, .revents = 0};
            // poll() takes an int, so a longer wait is cut to INT_MAX and the loop goes on with
            // the rest.
            const int ready = ::poll(&waited, 1, int(std::min<long long>(left.count(), INT_MAX)));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    pid_t pid_;
    int pidfd_;
    std::chrono::milliseconds grace_;
    bool reaped_ = false;
};

}  // namespace

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

std::unique_ptr<ChildProcess> spawn_child(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds grace) {
    SpawnAttributes attributes;
    auto argv = argv_of(arguments);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ) !=
        0) {
        return nullptr;
    }
    return std::make_unique<LinuxChild>(pid, grace);
}

std::optional<int> run_program(const std::vector<std::string>& arguments) {
    SpawnAttributes attributes;
    auto argv = argv_of(arguments);
    pid_t pid = 0;
    // The empty check comes first because front() needs an element.
    if (arguments.empty() || ::posix_spawnp(&pid, arguments.front().c_str(), nullptr,
                                            attributes.get(), argv.data(), environ) != 0) {
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (!WIFEXITED(status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

std::optional<std::filesystem::path> self_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return path;
}

bool SignalStop::wait_for_stop(std::chrono::milliseconds limit) {
    // sigtimedwait() consumes the signal, so later calls need this flag to report the same stop.
    if (stopped_) {
        return true;
    }
    const sigset_t set = stop_signals();
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // With 1500 ms left this gives 1 s and 500,000,000 ns; tv_nsec must stay below one second.
        timespec timeout{.tv_sec = time_t(left.count() / 1'000'000'000),
                         .tv_nsec = long(left.count() % 1'000'000'000)};
        if (::sigtimedwait(&set, nullptr, &timeout) > 0) {
            stopped_ = true;
            return true;
        }
        // EAGAIN is the timeout; after EINTR the loop waits only for the time still left.
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace varnik::service
