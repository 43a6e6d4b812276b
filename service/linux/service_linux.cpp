// The service on Linux: a systemd user service in the user's graphical session. It inherits the
// session's environment from the user's service manager (DISPLAY or WAYLAND_DISPLAY, XAUTHORITY,
// HOME, XDG_*), and the app it starts inherits it in turn. Logging out stops the graphical
// session's target and with it the service, so the session it supervises never changes under it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <signal.h>
#include <unistd.h>

#include "command_line.hpp"
#include "linux/process_linux.hpp"
#include "linux/user_unit.hpp"
#include "platform.hpp"
#include "supervisor.hpp"

namespace varnik::service {
namespace {

namespace fs = std::filesystem;

// How long the app has to end by itself after SIGTERM before it is killed.
constexpr std::chrono::seconds app_grace{5};

// The file name of the desktop app, next to the service.
constexpr std::string_view app_file_name = "varnik";

// Names the program to supervise instead of the app next to the service; for tests only.
constexpr const char* test_app_variable = "VARNIK_SERVICE_APP";

int fail(std::string_view text) {
    std::fprintf(stderr, "service operation failed: %.*s\n", int(text.size()), text.data());
    return exit_failure;
}

bool nonempty_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A user service manager listens on $XDG_RUNTIME_DIR/systemd/private while it runs.
bool user_manager_running() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return false;
    }
    std::error_code error;
    return fs::is_socket(fs::path(runtime) / "systemd" / "private", error);
}

std::optional<std::string> systemctl_user(std::initializer_list<std::string> words) {
    std::vector<std::string> arguments{"systemctl", "--user"};
    arguments.insert(arguments.end(), words);
    const auto status = run_program(arguments);
    if (status == 0) {
        return std::nullopt;
    }
    std::string command;
    for (const auto& argument : arguments) {
        command += (command.empty() ? "" : " ") + argument;
    }
    return status ? command + " exited with status " + std::to_string(*status)
                  : command + " could not be run";
}

class StderrLog final : public ServiceLog {
  public:
    void write(std::string_view category, std::string_view message) override {
        std::fprintf(stderr, "%.*s: %.*s\n", int(category.size()), category.data(),
                     int(message.size()), message.data());
    }
};

// The graphical session the service was started in. There is only that one: it is the active
// one while a display is named in the environment.
class LinuxSessions final : public SessionPlatform {
  public:
    explicit LinuxSessions(fs::path app) : app_(std::move(app)) {}

    bool app_present() override { return !app_.empty() && ::access(app_.c_str(), X_OK) == 0; }

    std::optional<SessionId> active_session() override {
        if (nonempty_variable("DISPLAY") || nonempty_variable("WAYLAND_DISPLAY")) {
            return SessionId{0};
        }
        return std::nullopt;
    }

    std::unique_ptr<ChildProcess> start_app(SessionId) override {
        return spawn_child(app_, {app_.string(), app_service_argument}, app_grace);
    }

  private:
    fs::path app_;
};

fs::path app_path(const fs::path& service) {
    if (const char* stand_in = std::getenv(test_app_variable); stand_in && *stand_in) {
        return stand_in;
    }
    if (!service.has_parent_path()) {
        return {};
    }
    return service.parent_path() / app_file_name;
}

}  // namespace

int install_service() {
    const auto service = self_path();
    if (!service) {
        return fail("the service's own path could not be read");
    }
    const auto folder = user_unit_folder();
    if (!folder) {
        return fail("neither XDG_CONFIG_HOME nor HOME is set");
    }
    if (auto written = write_user_unit(*folder, *service); !written) {
        return fail(written.error());
    }
    const fs::path unit = *folder / unit_name;
    if (!user_manager_running()) {
        std::printf(
            "installed %s\n"
            "no user service manager runs here; to enable the service, run in your "
            "graphical session:\n"
            "  systemctl --user daemon-reload && systemctl --user enable %s\n",
            unit.c_str(), std::string(unit_name).c_str());
        return exit_success;
    }
    if (auto failed = systemctl_user({"daemon-reload"})) {
        return fail(*failed);
    }
    if (auto failed = systemctl_user({"enable", std::string(unit_name)})) {
        return fail(*failed);
    }
    std::printf(
        "installed and enabled %s; it starts with your next graphical session "
        "(now: systemctl --user start %s)\n",
        unit.c_str(), std::string(unit_name).c_str());
    return exit_success;
}

int uninstall_service() {
    const auto folder = user_unit_folder();
    if (!folder) {
        return fail("neither XDG_CONFIG_HOME nor HOME is set");
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(*folder / unit_name, error))) {
        return fail(std::generic_category().message(ENOENT));
    }
    const bool manager = user_manager_running();
    if (manager) {
        if (auto failed = systemctl_user({"disable", std::string(unit_name)})) {
            return fail(*failed);
        }
    }
    if (auto removed = remove_user_unit(*folder); !removed) {
        return fail(removed.error());
    }
    if (manager) {
        if (auto failed = systemctl_user({"daemon-reload"})) {
            return fail(*failed);
        }
    }
    return exit_success;
}

int run_service() {
    // Stop requests are taken in the loop's waits, not by a handler.
    const sigset_t stops = stop_signals();
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    const auto service = self_path();
    if (!service) {
        return fail("the service's own path could not be read");
    }
    LinuxSessions sessions(app_path(*service));
    SignalStop stop;
    StderrLog log;
    // The missing app is a failure here, so that systemd does not start the service again.
    return supervise(sessions, stop, log) == SupervisorEnd::stopped ? exit_success : exit_failure;
}

}  // namespace varnik::service
