// The service on Windows: registered with the service control manager, it runs under the
// system account and starts the desktop app in the session of the user at the console through
// the terminal-services session functions.

#include <userenv.h>
#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "platform.hpp"
#include "supervisor.hpp"

namespace varnik::service {
namespace {

wchar_t service_name[] = L"VarnikHost";
constexpr wchar_t display_name[] = L"Varnik Remote Desktop Host";
constexpr wchar_t app_file_name[] = L"varnik.exe";
constexpr DWORD pending_wait_hint_ms = 10000;

// What the control handler shares with the service's main: the status handle, set before the
// handler can be called, and the stop flag with an event that wakes the loop's wait at once.
struct ServiceState {
    SERVICE_STATUS_HANDLE status = nullptr;
    std::atomic<bool> stop_requested{false};
    HANDLE stop_event = nullptr;
};
ServiceState service_state;

std::string utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr,
                            nullptr);
    }
    return out;
}

std::string system_error_text(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return "system error " + std::to_string(error);
    }
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return utf8(text);
}

int fail(DWORD error) {
    std::fprintf(stderr, "service operation failed: %s\n", system_error_text(error).c_str());
    return exit_failure;
}

class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScHandle() {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    SC_HANDLE handle_;
};

class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

std::optional<std::wstring> module_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The app next to the service, or nothing when the service's path has no folder.
std::optional<std::wstring> app_path() {
    const auto service = module_path();
    if (!service) {
        return std::nullopt;
    }
    const auto slash = service->find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return std::nullopt;
    }
    return service->substr(0, slash + 1) + app_file_name;
}

void report_status(DWORD state, DWORD accepted, DWORD wait_hint) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = wait_hint;
    SetServiceStatus(service_state.status, &status);
}

void WINAPI control_handler(DWORD control) {
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) {
        return;
    }
    report_status(SERVICE_STOP_PENDING, 0, pending_wait_hint_ms);
    service_state.stop_requested = true;
    if (service_state.stop_event != nullptr) {
        SetEvent(service_state.stop_event);
    }
}

class WindowsChild final : public ChildProcess {
  public:
    explicit WindowsChild(HANDLE process) : process_(process) {}

    bool running() override { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

    void terminate() override { TerminateProcess(process_.get(), 0); }

  private:
    Handle process_;
};

class ConsoleSessions final : public SessionPlatform {
  public:
    explicit ConsoleSessions(std::optional<std::wstring> app) : app_(std::move(app)) {}

    bool app_present() override {
        if (!app_) {
            return false;
        }
        const DWORD attributes = GetFileAttributesW(app_->c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }

    std::optional<SessionId> active_session() override {
        const DWORD session = WTSGetActiveConsoleSessionId();
        if (session == 0xFFFFFFFF) {
            return std::nullopt;
        }
        return SessionId{session};
    }

    std::unique_ptr<ChildProcess> start_app(SessionId session) override {
        HANDLE raw_token = nullptr;
        if (!WTSQueryUserToken(session, &raw_token)) {
            return nullptr;
        }
        Handle token(raw_token);
        // The user's own environment, not the system account's: the app finds its data folder,
        // its unattended password and the Downloads folder through it.
        void* environment = nullptr;
        if (!CreateEnvironmentBlock(&environment, token.get(), FALSE)) {
            return nullptr;
        }
        // The app's path in quotes and the argument that tells the app who started it.
        const std::string_view argument = app_service_argument;
        std::wstring command_line =
            L"\"" + *app_ + L"\" " + std::wstring(argument.begin(), argument.end());
        wchar_t desktop[] = L"winsta0\\default";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.lpDesktop = desktop;
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessAsUserW(
            token.get(), nullptr, command_line.data(), nullptr, nullptr, FALSE,
            CREATE_UNICODE_ENVIRONMENT, environment, nullptr, &startup, &process);
        DestroyEnvironmentBlock(environment);
        if (!started) {
            return nullptr;
        }
        CloseHandle(process.hThread);
        return std::make_unique<WindowsChild>(process.hProcess);
    }

  private:
    std::optional<std::wstring> app_;
};

class EventStop final : public StopSignal {
  public:
    bool wait_for_stop(std::chrono::milliseconds limit) override {
        if (!service_state.stop_requested) {
            WaitForSingleObject(service_state.stop_event, DWORD(limit.count()));
        }
        return service_state.stop_requested;
    }
};

// A service has no console; its lines go to the debugger's output (and to standard error when
// there is one).
class DebugLog final : public ServiceLog {
  public:
    void write(std::string_view category, std::string_view message) override {
        const std::string line = std::string(category) + ": " + std::string(message) + "\n";
        OutputDebugStringA(line.c_str());
        std::fputs(line.c_str(), stderr);
    }
};

void WINAPI service_main(DWORD, LPWSTR*) {
    service_state.status = RegisterServiceCtrlHandlerW(service_name, control_handler);
    if (service_state.status == nullptr) {
        return;
    }
    report_status(SERVICE_START_PENDING, 0, pending_wait_hint_ms);
    service_state.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
    if (service_state.stop_event != nullptr) {
        ConsoleSessions sessions(app_path());
        EventStop stop;
        DebugLog log;
        supervise(sessions, stop, log);
    }
    report_status(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int install_service() {
    const auto path = module_path();
    if (!path) {
        return fail(GetLastError());
    }
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return fail(GetLastError());
    }
    const std::wstring binary = L"\"" + *path + L"\" --service";
    ScHandle service(CreateServiceW(
        manager.get(), service_name, display_name, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        return fail(GetLastError());
    }
    return exit_success;
}

int uninstall_service() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return fail(GetLastError());
    }
    ScHandle service(OpenServiceW(manager.get(), service_name, SERVICE_ALL_ACCESS));
    if (!service) {
        return fail(GetLastError());
    }
    if (!DeleteService(service.get())) {
        return fail(GetLastError());
    }
    return exit_success;
}

int run_service() {
    SERVICE_TABLE_ENTRYW table[] = {{service_name, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        return fail(GetLastError());
    }
    return exit_success;
}

}  // namespace varnik::service
