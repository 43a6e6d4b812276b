#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "exit_status.hpp"
#include "file_lines.hpp"
#include "input_script.hpp"
#include "peer_text.hpp"
#include "screen_recorder.hpp"
#include "terminal.hpp"
#include "varnik/varnik_ffi.h"

namespace varnik::cli {
namespace {

// How received files are handled, on either side.
struct FileOptions {
    AutoAccept accept;
    std::string download_folder;  // empty: the user's Downloads folder
};

struct SessionOptions {
    std::string name;
    std::vector<std::string> stun_servers;
    bool no_stun = false;
    std::string invite_code;    // connect only
    std::string password_file;  // connect only: the host's unattended-access password
    std::string approve;        // host only: "", "none", "view" or "full"
    std::string answer_code;    // host only
    bool share = false;         // host only: share the screen once the viewer is admitted
    int monitor = -1;           // host only: the monitor to share; -1 for the primary one
    bool no_sound = false;      // host only: share the screen without this device's sound
    // connect only: where to write the received screen
    std::string save_picture;
    double save_every = 1.0;  // seconds
    std::string save_dir;
    FileOptions files;
    bool no_audio = false;  // connect only: do not play the host's sound
    // connect only: what the viewer asks the host to share besides the view and control
    bool share_clipboard = false;
    bool share_files = true;
};

VarnikStr str(const std::string& text) {
    return VarnikStr{text.data(), text.size()};
}
std::string text(VarnikStr s) {
    return s.ptr ? std::string(s.ptr, s.len) : std::string();
}

std::string default_device_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        return host;
    }
    return "Varnik device";
}

std::vector<std::string> default_stun_servers() {
    std::vector<std::string> servers;
    varnik_default_stun_servers(
        [](void* user, const VarnikStr* items, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                static_cast<std::vector<std::string>*>(user)->push_back(text(items[i]));
            }
        },
        &servers);
    return servers;
}

std::string grouped_sas(const std::string& sas) {
    return sas.size() == 6 ? sas.substr(0, 3) + " " + sas.substr(3) : sas;
}

std::string permission_names(std::uint8_t mask) {
    static constexpr std::pair<std::uint8_t, const char*> names[] = {
        {1, "view"}, {2, "control"}, {4, "clipboard"}, {8, "files"}};
    std::string out;
    for (auto [bit, name] : names) {
        if ((mask & bit) != 0) {
            out += out.empty() ? name : std::string(", ") + name;
        }
    }
    return out.empty() ? "none" : out;
}

// What a host shares, and when.
struct ShareOptions {
    bool at_start = false;  // as soon as the session is active
    int monitor = -1;       // -1: the primary monitor
};

// Prints the failure of a command, if any.
void report_failure(void*, const char* code);
// Asks the session to share `monitor` (or the primary one); failures are printed.
void share_screen(int monitor);
// Sends the input events of a viewer's control command; a malformed one is explained.
// `host_takes_text`: "/type" goes as text rather than as key presses.
void send_input(const std::string& line, bool host_takes_text);

// Prints a session's updates and remembers how it ended. Updates arrive on the core's threads;
// the main thread waits for the end of the stream in sigwait(), woken by SIGUSR1.
class SessionPrinter {
  public:
    // `approve`: "" asks on the terminal, else "none", "view" or "full". `screen`, when given,
    // gets the screen updates. `share`: what a host shares once active.
    explicit SessionPrinter(std::string approve = {}, ScreenRecorder* screen = nullptr,
                            ShareOptions share = {}, AutoAccept accept_files = {})
        : approve_(std::move(approve)), screen_(screen), share_(share), files_(accept_files) {}

    static int on_update(void* user, const VarnikSessionUpdate* update) {
        static_cast<SessionPrinter*>(user)->print(update);
        return 0;
    }

    // Handles one line typed by the user: the answer to a pending question, "/answer CODE",
    // "/quit", "/share", "/stop", "/sound on|off", a control command ("/move", "/click",
    // "/wheel", "/key", "/type"), or else a chat message.
    void on_line(const std::string& line) {
        std::unique_lock lock(mutex_);
        if (question_ == Question::Admit) {
            if (is_yes(line)) {
                question_ = Question::Control;
                granting_ = VARNIK_PERMISSION_VIEW;
                std::cout << "allow control of mouse and keyboard? [y/N] " << std::flush;
            } else {
                question_ = Question::None;
                lock.unlock();
                varnik_session_reject(nullptr, nullptr);
            }
            return;
        }
        // Each permission is a question of its own; the core grants no more of them than the
        // viewer asked for.
        if (question_ == Question::Control) {
            granting_ |= is_yes(line) ? VARNIK_PERMISSION_CONTROL : 0;
            question_ = Question::Clipboard;
            std::cout << "share the clipboard? [y/N] " << std::flush;
            return;
        }
        if (question_ == Question::Clipboard) {
            granting_ |= is_yes(line) ? VARNIK_PERMISSION_CLIPBOARD : 0;
            question_ = Question::Files;
            std::cout << "allow file transfers? [y/N] " << std::flush;
            return;
        }
        if (question_ == Question::Files) {
            granting_ |= is_yes(line) ? VARNIK_PERMISSION_FILES : 0;
            question_ = Question::None;
            const std::uint8_t grant = granting_;
            lock.unlock();
            varnik_session_approve(grant, nullptr, nullptr);
            return;
        }
        lock.unlock();
        if (files_.on_line(line)) {
            return;
        }
        if (line.starts_with("/answer ")) {
            auto code = line.substr(8);
            varnik_session_submit_answer(str(code), nullptr, nullptr);
        } else if (line == "/quit") {
            varnik_session_close(nullptr, nullptr);
        } else if (line == "/share") {
            set_sharing(true);
            share_screen(-1);
        } else if (line.starts_with("/share ")) {
            const auto index = parse_index(line.substr(7));
            if (index) {
                set_sharing(true);
                share_screen(*index);
            } else {
                std::cerr << "varnik-cli: /share takes a monitor number (see 'varnik-cli "
                             "monitors')\n";
            }
        } else if (line == "/stop") {
            set_sharing(false);
            varnik_session_screen_share_stop(report_failure, nullptr);
        } else if (line == "/sound on" || line == "/sound off") {
            const bool on = line == "/sound on";
            {
                std::lock_guard printing(mutex_);
                std::cout << (on ? "sound: on\n" : "sound: off\n") << std::flush;
            }
            varnik_session_set_audio(on, report_failure, nullptr);
        } else if (is_input_command(line)) {
            bool host_takes_text = false;
            {
                std::lock_guard reading(mutex_);
                host_takes_text = host_takes_text_;
            }
            send_input(line, host_takes_text);
        } else {
            varnik_session_send_text(str(line), report_failure, nullptr);
        }
    }

    int exit_status() const {
        std::lock_guard lock(mutex_);
        return reason_ ? exit_status_for(*reason_) : exit_ok;
    }

  private:
    void print(const VarnikSessionUpdate* update) {
        std::lock_guard lock(mutex_);
        if (update == nullptr) {
            std::cout.flush();
            ::kill(::getpid(), SIGUSR1);
            return;
        }
        const auto& u = update->u;
        switch (update->kind) {
            case VARNIK_UPDATE_PREPARING:
                std::cout << "preparing\n";
                break;
            case VARNIK_UPDATE_NETWORK_INFO:
                std::cout << "network: NAT " << text(u.network_info.nat) << "\n";
                break;
            case VARNIK_UPDATE_INVITE_READY: {
                host_ = true;
                std::time_t expires = u.invite_ready.expires_at_unix;
                char when[32] = {};
                std::tm parts{};
                gmtime_r(&expires, &parts);
                std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &parts);
                std::cout << "invite code: " << text(u.invite_ready.code) << "\n"
                          << "invite expires: " << when << "\n";
                break;
            }
            case VARNIK_UPDATE_ANSWER_READY:
                std::cout << "answer code: " << text(u.answer_ready.code) << "\n";
                break;
            case VARNIK_UPDATE_ANSWER_REJECTED:
                std::cout << "answer rejected: " << message_for(text(u.answer_rejected.reason))
                          << "\n";
                break;
            case VARNIK_UPDATE_CONNECTING:
                std::cout << "connecting\n";
                break;
            case VARNIK_UPDATE_AWAITING_APPROVAL:
                std::cout << "viewer \"" << escape_peer_text(text(u.awaiting_approval.peer_name))
                          << "\" asks to connect; number: "
                          << grouped_sas(text(u.awaiting_approval.sas)) << "\n";
                decide();
                break;
            case VARNIK_UPDATE_AWAITING_HOST:
                std::cout << "waiting for \"" << escape_peer_text(text(u.awaiting_host.peer_name))
                          << "\" to approve; number: " << grouped_sas(text(u.awaiting_host.sas))
                          << "\n";
                break;
            case VARNIK_UPDATE_ACTIVE:
                std::cout << "active with \"" << escape_peer_text(text(u.active.peer_name))
                          << "\"; permissions: " << permission_names(u.active.permissions) << "\n";
                control_ = (u.active.permissions & VARNIK_PERMISSION_CONTROL) != 0;
                host_takes_text_ = u.active.peer_takes_text;
                sharing_ = false;  // a share asked for before this was not started
                if (share_.at_start) {
                    share_screen(share_.monitor);
                    std::cout << "sharing the screen\n";
                    show_control(true);
                } else if (host_ && control_) {
                    std::cout << "control: inactive while the screen is not shared\n";
                }
                break;
            case VARNIK_UPDATE_TEXT:
                std::cout << "chat: " << escape_peer_text(text(u.text.text)) << "\n";
                break;
            case VARNIK_UPDATE_CLOSED:
                if (u.closed.reason.ptr != nullptr) {
                    reason_ = text(u.closed.reason);
                    // The reason may be the peer's own words (the reason of its refusal).
                    const auto message =
                        u.closed.peer_unheard ? std::string(host_unheard_message)
                                              : message_for(*reason_);
                    std::cout << "closed: " << escape_peer_text(message) << " ("
                              << escape_peer_text(*reason_) << ")\n";
                } else {
                    std::cout << "closed\n";
                }
                break;
            case VARNIK_UPDATE_SCREEN_FRAME:
                if (screen_ != nullptr) {
                    const auto& f = u.screen_frame;
                    screen_->on_tile(f.frame_width, f.frame_height, f.x, f.y,
                                     {f.jpeg.ptr, f.jpeg.len});
                }
                break;
            case VARNIK_UPDATE_SCREEN_IMAGE:
                if (screen_ != nullptr) {
                    const auto& i = u.screen_image;
                    screen_->on_image(i.width, i.height, {i.rgba.ptr, i.rgba.len});
                }
                break;
            case VARNIK_UPDATE_SCREEN_STOPPED:
                std::cout << "screen: stopped\n";
                break;
            // One line when the peer falls silent and one when it is back, not one per second.
            case VARNIK_UPDATE_PEER_SILENT:
                if (!peer_silent_) {
                    peer_silent_ = true;
                    std::cout << "connection unstable: nothing from the peer for "
                              << u.peer_silent.seconds << " s\n";
                }
                break;
            case VARNIK_UPDATE_PEER_BACK:
                peer_silent_ = false;
                std::cout << "connection: data flows again\n";
                break;
            case VARNIK_UPDATE_CLIPBOARD_RECEIVED:
                std::cout << "clipboard: received " << u.clipboard_received.characters
                          << " characters\n";
                break;
            default:
                files_.on_update(*update, std::cout);
                break;
        }
        std::cout.flush();
    }

    enum class Question { None, Admit, Control, Clipboard, Files };

    static bool is_yes(const std::string& line) { return line == "y" || line == "yes"; }

    static std::optional<int> parse_index(const std::string& text) {
        if (text.empty() || text.size() > 4 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        return std::stoi(text);
    }

    // The user started (`on`) or stopped sharing.
    void set_sharing(bool on) {
        std::lock_guard lock(mutex_);
        show_control(on);
        std::cout.flush();
    }

    // Called with the lock held when this host's share starts or stops: the viewer's control
    // works only while the screen is shared, and the host's user is told when that changes.
    void show_control(bool on) {
        const bool was = host_ && control_ && sharing_;
        sharing_ = on;
        const bool now = host_ && control_ && sharing_;
        if (now && !was) {
            std::cout << "control: active (the viewer can use this mouse and keyboard)\n";
        } else if (was && !now) {
            std::cout << "control: inactive while the screen is not shared\n";
        }
    }

    // Called with the lock held when a viewer waits for approval.
    void decide() {
        if (approve_.empty()) {
            question_ = Question::Admit;
            std::cout << "compare the number with the viewer's; admit? [y/N] ";
        } else if (approve_ == "view") {
            varnik_session_approve(0x01, nullptr, nullptr);
        } else {
            // "none", and "full" too: a viewer whose unattended-access password verified is
            // admitted with what it asked for by the core before anybody is asked, so a viewer
            // that reaches this question presented no password (or there is no longer one
            // stored) and must not get control.
            varnik_session_reject(nullptr, nullptr);
        }
    }

    mutable std::mutex mutex_;
    std::optional<std::string> reason_;
    bool peer_silent_ = false;  // the last word on the peer was PeerSilent
    std::string approve_;
    ScreenRecorder* screen_;
    ShareOptions share_;
    bool host_ = false;     // this side published an invite
    bool control_ = false;  // the viewer was granted control
    bool host_takes_text_ = false;  // viewer: the host types "/type" text as its characters
    bool sharing_ = false;  // this host shares its screen
    Question question_ = Question::None;
    std::uint8_t granting_ = 0;  // the answers so far, while the questions are asked
    FileLines files_;
};

void report_failure(void*, const char* code) {
    if (code != nullptr) {
        std::cerr << "varnik-cli: " << message_for(code) << "\n";
    }
}

void share_screen(int monitor) {
    // Choosing a monitor first only records it; the share that follows uses it.
    if (monitor >= 0) {
        varnik_session_select_monitor(static_cast<std::uint32_t>(monitor), report_failure, nullptr);
    }
    varnik_session_screen_share_start(report_failure, nullptr);
}

void send_input(const std::string& line, bool host_takes_text) {
    static_assert(max_typed_text_bytes == VARNIK_MAX_TYPED_TEXT_BYTES);
    if (auto text = text_to_type(line, host_takes_text)) {
        if (!*text) {
            std::cerr << "varnik-cli: " << text->error() << "\n";
            return;
        }
        varnik_session_type_text(str(**text), report_failure, nullptr);
        return;
    }
    auto events = parse_input_command(line);
    if (!events) {
        std::cerr << "varnik-cli: " << events.error() << "\n";
        return;
    }
    for (const auto& e : *events) {
        const VarnikInputEvent event{str(e.kind), e.x, e.y, e.button, e.down, e.dx, e.dy, e.code};
        varnik_session_send_input_event(&event, report_failure, nullptr);
    }
}

// Reads lines from standard input on its own thread and hands them to the printer until stopped.
// poll() on standard input and a wake-up pipe lets stop() end the thread without waiting for a
// line.
class LineReader {
  public:
    explicit LineReader(SessionPrinter& printer) : printer_(printer) {
        if (::pipe(wake_) == 0) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~LineReader() {
        if (thread_.joinable()) {
            [[maybe_unused]] auto ignored = ::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : wake_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

  private:
    void run() {
        std::string pending;
        char chunk[4096];
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                return;  // end of input: the session goes on without it
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                printer_.on_line(line);
            }
        }
    }

    SessionPrinter& printer_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Runs one session until its stream ends. Ctrl-C (or SIGTERM) closes it cleanly.
template <typename Start>
int run_session(Start start, const std::string& approve = {}, ScreenRecorder* screen = nullptr,
                ShareOptions share = {}, const FileOptions& files = {}) {
    // Blocked before the core starts its threads, so they inherit the mask and every one of
    // these signals reaches sigwait() below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SessionPrinter printer(approve, screen, share, files.accept);
    const std::string& folder = files.download_folder;
    varnik_set_download_folder(VarnikStr{folder.empty() ? nullptr : folder.data(), folder.size()});
    start(&printer);
    LineReader reader(printer);
    bool closing = false;
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            return exit_failure;
        }
        if (signal == SIGUSR1) {
            break;  // the stream has ended
        }
        if (!closing) {
            closing = true;
            varnik_session_close(nullptr, nullptr);
        }
    }
    return printer.exit_status();
}

// Files: '/send PATH' offers one, '/accept N' and '/decline N' answer an offer, '/cancel N'.
void add_file_options(CLI::App& command, FileOptions& files) {
    command.add_flag("--accept-files", files.accept.enabled,
                     "Accept every file the other side offers (else answer '/accept N' or "
                     "'/decline N'), up to --accept-files-limit in the session");
    command.add_option("--accept-files-limit", files.accept.limit,
                       "Bytes --accept-files takes in one session; an offer that would pass them "
                       "waits for '/accept N'")
        ->capture_default_str();
    command.add_option("--download-folder", files.download_folder,
                       "Store received files in this folder (default: your Downloads folder)");
}

void add_common_options(CLI::App& command, SessionOptions& options) {
    command.add_option("--name", options.name, "Device name shown to the other side")
        ->default_str("this machine's host name");
    command.add_option("--stun", options.stun_servers,
                       "STUN server as host:port (repeatable; default: the built-in public list)");
    command.add_flag("--no-stun", options.no_stun, "Use no STUN server");
    add_file_options(command, options.files);
}

// The device name and STUN list of a start call, with views that live as long as this object.
struct StartArguments {
    explicit StartArguments(const SessionOptions& options)
        : name(options.name.empty() ? default_device_name() : options.name),
          servers(options.no_stun                ? std::vector<std::string>{}
                  : options.stun_servers.empty() ? default_stun_servers()
                                                 : options.stun_servers) {
        for (const auto& server : servers) {
            stun.push_back(str(server));
        }
    }

    std::string name;
    std::vector<std::string> servers;
    std::vector<VarnikStr> stun;
};

}  // namespace

void add_session_commands(CLI::App& app, int& status) {
    auto options = std::make_shared<SessionOptions>();

    auto* host = app.add_subcommand(
        "host",
        "Share this device: print an invite code and wait for a viewer. Lines typed are sent as "
        "chat; '/answer CODE' submits a viewer's answer code, '/quit' ends the session");
    add_common_options(*host, *options);
    host->add_option("--approve", options->approve,
                     "Decide without asking: none (refuse), view (admit for viewing only) or "
                     "full (admit with what it asked for only a viewer that gave this device's "
                     "unattended-access password, which must be set; refuse a viewer without "
                     "it). A viewer with the right password is admitted with what it asked for "
                     "whatever is chosen; one with a wrong password is refused")
        ->check(CLI::IsMember({"none", "view", "full"}));
    host->add_option("--answer", options->answer_code,
                     "Submit this answer code once the invite is out");
    host->add_flag("--share", options->share,
                   "Share the screen as soon as the viewer is admitted (or type '/share')");
    host->add_flag("--no-sound", options->no_sound,
                   "Share the screen without this device's sound (or type '/sound off'; "
                   "'/sound on' shares it)");
    host->add_option("--monitor", options->monitor,
                     "The monitor to share, by the number 'varnik-cli monitors' shows "
                     "(default: the primary one)")
        ->check(CLI::Range(0, 9999));
    host->callback([&status, options] {
        if (options->approve == "full" && !varnik_unattended_is_enabled()) {
            std::cerr << "varnik-cli: --approve full needs an unattended-access password; set one "
                         "with 'varnik-cli unattended set'\n";
            status = exit_usage;
            return;
        }
        StartArguments args(*options);
        status = run_session(
            [&](SessionPrinter* printer) {
                varnik_host_start(str(args.name), args.stun.data(), args.stun.size(),
                                  SessionPrinter::on_update, printer);
                if (options->no_sound) {
                    // Queued behind the start: the sound stays here from the first share on.
                    varnik_session_set_audio(false, nullptr, nullptr);
                }
                if (!options->answer_code.empty()) {
                    // Queued behind the start: the session handles it once its invite is out.
                    varnik_session_submit_answer(str(options->answer_code), nullptr, nullptr);
                }
            },
            options->approve, nullptr, ShareOptions{options->share, options->monitor},
            options->files);
    });

    auto* monitors = app.add_subcommand("monitors", "List this device's monitors");
    monitors->callback([&status] {
        varnik_list_monitors(
            [](void*, const VarnikMonitor* items, size_t count) {
                if (count == 0) {
                    std::cout << "no monitor found\n";
                }
                for (size_t i = 0; i < count; ++i) {
                    const auto& m = items[i];
                    std::cout << m.index << ": " << text(m.name) << " " << m.width << "x"
                              << m.height << (m.primary ? " (primary)" : "") << "\n";
                }
            },
            nullptr);
        status = exit_ok;
    });

    auto* connect = app.add_subcommand("connect", "Connect to a host with its invite code");
    add_common_options(*connect, *options);
    connect->add_option("code", options->invite_code, "The host's invite code")->required();
    connect->add_option("--password-file", options->password_file,
                        "Give the host's unattended-access password, read from the first line "
                        "of this file");
    connect->add_option("--save-picture", options->save_picture,
                        "Write the picture received from the host to this PNG file, rewritten "
                        "while it changes and once more at the end");
    connect
        ->add_option("--save-every", options->save_every,
                     "Seconds between two writes of --save-picture")
        ->default_str("1")
        ->check(CLI::PositiveNumber);
    connect->add_option("--save-dir", options->save_dir,
                        "Write the picture after every screen update into this folder as "
                        "000001.png, 000002.png, ...");
    connect->add_flag("--no-audio", options->no_audio,
                      "Do not play the host's sound (it plays on the default output device "
                      "otherwise)");
    connect->add_flag("--clipboard,!--no-clipboard", options->share_clipboard,
                      "Ask the host to share the clipboard both ways (default: not asked)");
    connect->add_flag("--files,!--no-files", options->share_files,
                      "Ask the host to allow file transfers (default: asked)");
    connect->callback([&status, options] {
        ScreenSaveOptions saving;
        if (!options->save_picture.empty()) {
            saving.picture_file = options->save_picture;
            saving.every = std::chrono::milliseconds(
                static_cast<std::int64_t>(options->save_every * 1000 + 0.5));
        }
        if (!options->save_dir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(options->save_dir, ec);
            if (ec || !std::filesystem::is_directory(options->save_dir)) {
                std::cerr << "varnik-cli: cannot create the folder " << options->save_dir << "\n";
                status = exit_usage;
                return;
            }
            saving.directory = options->save_dir;
        }
        std::optional<std::string> password;
        if (!options->password_file.empty()) {
            if (options->password_file == "-") {
                std::cerr << "varnik-cli: standard input carries the chat; give the password "
                             "in a file\n";
                status = exit_usage;
                return;
            }
            password = read_first_line(options->password_file);
            if (!password) {
                std::cerr << "varnik-cli: cannot read the password from " << options->password_file
                          << "\n";
                status = exit_failure;
                return;
            }
        }
        ScreenRecorder screen(std::move(saving), std::cout, std::cerr);
        StartArguments args(*options);
        // Control is always asked for; the host decides whether to grant it.
        std::uint8_t requested = VARNIK_PERMISSION_VIEW | VARNIK_PERMISSION_CONTROL;
        requested |= options->share_clipboard ? VARNIK_PERMISSION_CLIPBOARD : 0;
        requested |= options->share_files ? VARNIK_PERMISSION_FILES : 0;
        status = run_session(
            [&](SessionPrinter* printer) {
                varnik_viewer_start(str(args.name), args.stun.data(), args.stun.size(),
                                    str(options->invite_code),
                                    password ? str(*password) : VarnikStr{nullptr, 0}, requested,
                                    SessionPrinter::on_update, printer);
                if (options->no_audio) {
                    // Queued behind the start: sound is off before the host can send any.
                    varnik_session_set_audio(false, nullptr, nullptr);
                }
            },
            {}, &screen, {}, options->files);
    });
}

}  // namespace varnik::cli
