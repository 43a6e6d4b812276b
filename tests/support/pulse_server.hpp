#pragma once

// A private PulseAudio server for tests: one null sink "vt" (48 kHz, stereo) whose monitor
// "vt.monitor" is the default source, reachable only through a socket in a fresh temporary
// folder that is also the server's home and runtime folder. It is started by the test (as root,
// without D-Bus or systemd) and stopped at the end, so the user's own sound server is never
// touched. PulseClient points this process's libpulse clients at it; Process runs pacat, parec
// and sox.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/x_server.hpp"

extern char** environ;

namespace varnik::testing {

// A child process with standard input from /dev/null and standard output (and error) into a
// file; sent SIGTERM and reaped when dropped.
class Process {
  public:
    // `environment`: the child's whole environment (this process's when empty). The child is
    // killed when this process ends, however it ends, so no server outlives a crashed test.
    static std::expected<Process, std::string> start(
        const std::vector<std::string>& argv, const std::filesystem::path& output,
        const std::vector<std::string>& environment = {}) {
        // Everything the child needs is prepared before fork: after it, only async-signal-safe
        // calls.
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& e : environment) {
            env.push_back(const_cast<char*>(e.c_str()));
        }
        env.push_back(nullptr);
        char* const* envp = environment.empty() ? environ : env.data();
        const std::string out = output.string();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            return std::unexpected("cannot start " + argv[0] + ": fork failed");
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || log < 0) {
                ::_exit(127);
            }
            ::dup2(in, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::close(in);
            ::close(log);
            ::execve(args[0], args.data(), envp);
            ::_exit(127);
        }
        return Process(pid);
    }

    Process(Process&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
    Process& operator=(Process&&) = delete;
    ~Process() { stop(SIGTERM); }

    // Sends `signal` (unless the process has ended) and reaps it; its exit status, or -1.
    int stop(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            reap(0);
        }
        return status_;
    }

    // Waits at most `limit` for the process to end by itself: its exit status, or nothing.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            if (reap(WNOHANG)) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    bool running() { return pid_ > 0 && !reap(WNOHANG); }

  private:
    explicit Process(pid_t pid) : pid_(pid) {}

    // True once the child has been reaped.
    bool reap(int options) {
        int status = 0;
        pid_t done;
        while ((done = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
        }
        if (done != pid_) {
            return false;
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return true;
    }

    pid_t pid_;
    int status_ = -1;
};

class PulseServer {
  public:
    // Starts the server and waits (at most 30 s) until its socket accepts connections.
    static std::expected<std::unique_ptr<PulseServer>, std::string> start() {
        auto program = find_program("pulseaudio");
        if (!program) {
            return std::unexpected("pulseaudio is not installed");
        }
        std::unique_ptr<PulseServer> server(new PulseServer());
        const auto& dir = server->folder_.path();
        if (dir.empty()) {
            return std::unexpected("no temporary folder");
        }
        server->socket_ = dir / "native";
        const std::vector<std::string> argv = {
            program->string(),
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            "--disable-shm=yes",
            "-L",
            "module-native-protocol-unix socket=" + server->socket_.string() + " auth-anonymous=1",
            "-L",
            "module-null-sink sink_name=vt rate=48000 channels=2",
            "-L",
            "module-always-sink",
        };
        // Nothing of the user's session: no display, no session bus (the address names a socket
        // that does not exist, so D-Bus is neither found nor started), home and runtime folder
        // in the test's folder.
        const std::vector<std::string> environment = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + dir.string(),
            "XDG_RUNTIME_DIR=" + dir.string(),
            "XDG_CONFIG_HOME=" + (dir / ".config").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
        };
        auto process = Process::start(argv, server->log_path(), environment);
        if (!process) {
            return std::unexpected(process.error());
        }
        server->process_.emplace(std::move(*process));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!server->accepts()) {
            if (!server->process_->running() || std::chrono::steady_clock::now() >= deadline) {
                return std::unexpected("pulseaudio did not start:\n" +
                                       read_text(server->log_path()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return server;
    }

    ~PulseServer() { stop(); }

    // "unix:<folder>/native", for PULSE_SERVER and --server.
    std::string address() const { return "unix:" + socket_.string(); }
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path log_path() const { return folder_.path() / "pulseaudio.log"; }

    // Ends the server, as a crash or a logout would.
    void stop() {
        if (process_) {
            process_->stop(SIGKILL);
            process_.reset();
        }
    }

  private:
    PulseServer() = default;

    bool accepts() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        const bool ok =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    TempDir folder_;
    std::filesystem::path socket_;
    std::optional<Process> process_;
};

// Points this process's PulseAudio clients (and the programs it starts) at `address` only, with
// home and runtime folder in `folder`, for the object's lifetime.
class PulseClient {
  public:
    PulseClient(const std::string& address, const std::filesystem::path& folder)
        : server_("PULSE_SERVER", address),
          home_("HOME", folder.string()),
          runtime_("XDG_RUNTIME_DIR", folder.string()),
          config_("XDG_CONFIG_HOME", (folder / ".config").string()),
          client_config_("PULSE_CLIENTCONFIG", "/dev/null") {}

  private:
    ScopedEnv server_;
    ScopedEnv home_;
    ScopedEnv runtime_;
    ScopedEnv config_;
    ScopedEnv client_config_;
};

}  // namespace varnik::testing
