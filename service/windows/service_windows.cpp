// The service on Windows: registered with the service control manager, it runs under the
// system account and starts the desktop app in the session of the user at the console through
// the terminal-services session functions.

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "folder_access.hpp"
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

// The string form of `sid` ("S-1-5-18"), empty when it cannot be had.
std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return {};
    }
    std::string out = utf8(text);
    LocalFree(text);
    return out;
}

// The account's name for a refusal: "Everyone (S-1-1-0)", or the identifier alone.
std::string account_text(const std::string& sid) {
    PSID binary = nullptr;
    std::wstring wide(sid.begin(), sid.end());
    if (!ConvertStringSidToSidW(wide.c_str(), &binary)) {
        return sid;
    }
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    const bool named =
        LookupAccountSidW(nullptr, binary, name, &name_size, domain, &domain_size, &use);
    LocalFree(binary);
    if (!named || name_size == 0) {
        return sid;
    }
    const std::wstring who = domain_size > 0 ? std::wstring(domain) + L"\\" + name : name;
    return utf8(who) + " (" + sid + ")";
}

// The entries of the access list of the file or folder at `path`, or the system's error code.
// An object without a list is open to everyone.
std::optional<std::vector<AccessEntry>> access_entries(const std::wstring& path, DWORD& error) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<AccessEntry> entries;
    if (dacl == nullptr) {
        entries.push_back({"S-1-1-0", GENERIC_ALL, AccessEntry::Kind::allow, false});
    }
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        AccessEntry entry;
        entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                // Both have the mask and the identifier at the same place.
                auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
                entry.kind = AccessEntry::Kind::allow;
                entry.mask = ace->Mask;
                entry.sid = sid_text(&ace->SidStart);
                break;
            }
            case ACCESS_DENIED_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
                auto* ace = static_cast<ACCESS_DENIED_ACE*>(raw);
                entry.kind = AccessEntry::Kind::deny;
                entry.mask = ace->Mask;
                entry.sid = sid_text(&ace->SidStart);
                break;
            }
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
                // Not found on files; counted as allowing anyone everything in it.
                const auto* ace = static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(raw);
                entry.kind = AccessEntry::Kind::allow;
                entry.mask = ace->Mask;
                break;
            }
            default:
                break;
        }
        entries.push_back(std::move(entry));
    }
    LocalFree(descriptor);
    return entries;
}

// The account of the administrator running this, or nothing when this process does not run with
// the Administrators group.
std::string installing_administrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        return {};
    }
    BOOL member = FALSE;
    const bool checked = CheckTokenMembership(nullptr, administrators, &member);
    FreeSid(administrators);
    if (!checked || !member) {
        return {};
    }
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        return {};
    }
    Handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// Why the service must not be installed from where it is: its folder, its program or the app's
// program may be changed by someone other than the administrators and the system. Nothing when
// all three are safe (a missing app is checked when it is there).
std::optional<std::string> unsafe_install_folder(const std::wstring& service) {
    const auto slash = service.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return "the service's folder is not known";
    }
    const std::wstring folder = service.substr(0, slash);
    const std::wstring app = service.substr(0, slash + 1) + app_file_name;
    const std::string installer = installing_administrator();
    for (const std::wstring& path : {folder, service, app}) {
        if (path == app && GetFileAttributesW(app.c_str()) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        DWORD error = ERROR_SUCCESS;
        const auto entries = access_entries(path, error);
        if (!entries) {
            return "the access list of " + utf8(path) + " cannot be read: " +
                   system_error_text(error);
        }
        if (const auto changer = untrusted_changer(*entries, installer)) {
            return utf8(path) + " may be changed by " +
                   (changer->sid.empty() ? std::string("an unknown account")
                                         : account_text(changer->sid)) +
                   ", not only by administrators: install the service from a folder that "
                   "only administrators may change";
        }
    }
    return std::nullopt;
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
    // The service would run what this folder holds as the system account.
    if (const auto unsafe = unsafe_install_folder(*path)) {
        std::fprintf(stderr, "service operation failed: %s\n", unsafe->c_str());
        return exit_failure;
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
