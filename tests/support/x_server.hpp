#pragma once

// Private X servers for tests: Xvfb, or Xorg with the dummy driver, started by the test on a
// display number the server picks itself (-displayfd), so the user's display is never touched,
// and stopped at the end. Also a drawing client.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

extern char** environ;

namespace varnik::testing {

// The full path of `name` on PATH, or nothing.
inline std::optional<std::filesystem::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A fresh temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnik-x-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs a program to its end with output into `log`; its exit status, or -1 when it did not run.
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One X server process, stopped (SIGTERM, then reaped) when dropped.
class XServer {
  public:
    // Starts `argv` with "-displayfd" added and waits until the server reports its display
    // number, which it does once it accepts clients. Output goes to `log`.
    static std::expected<XServer, std::string> start(std::vector<std::string> argv,
                                                     const std::filesystem::path& log) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return std::unexpected("pipe failed");
        }
        // Only the write end is inherited: the server writes its display number into it.
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        argv.push_back("-displayfd");
        argv.push_back(std::to_string(fds[1]));
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            return std::unexpected("cannot start " + argv[0]);
        }
        XServer server(pid);
        auto number = read_display_number(fds[0]);
        ::close(fds[0]);
        if (!number) {
            return std::unexpected(argv[0] + " did not start:\n" + read_text(log));
        }
        server.display_ = ":" + *number;
        return server;
    }

    XServer(XServer&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}
    XServer& operator=(XServer&&) = delete;
    ~XServer() { stop(SIGTERM); }

    // ":N"
    const std::string& display() const { return display_; }

    // Ends the server with `signal` and waits for it, so that its clients see the display go.
    void stop(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

  private:
    explicit XServer(pid_t pid) : pid_(pid) {}

    // The number the server writes once it is ready, or nothing when the pipe closes first or
    // the server stays silent for 30 seconds (a bound, not a pause: readiness ends the wait).
    static std::optional<std::string> read_display_number(int fd) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[32];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        text.resize(text.find('\n'));
        return text.empty() ? std::nullopt : std::optional(text);
    }

    pid_t pid_;
    std::string display_;
};

// A plain X client that draws on the root window of a display.
class Painter {
  public:
    explicit Painter(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_.get()) == 0) {
            screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
            gc_ = xcb_generate_id(connection_.get());
            const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
            xcb_create_gc(connection_.get(), gc_, screen_->root, XCB_GC_SUBWINDOW_MODE, values);
        }
    }

    bool ok() const { return screen_ != nullptr; }

    // Puts `bgra` (width × height pixels, bytes B, G, R, A) at (x, y), in bands of rows that
    // stay well under the core protocol's request size.
    void put_image(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                   const std::vector<std::uint8_t>& bgra) {
        const std::size_t row_bytes = std::size_t{width} * 4;
        const std::uint16_t rows_per_request =
            static_cast<std::uint16_t>(std::max<std::size_t>(1, 65536 / row_bytes));
        for (std::uint16_t row = 0; row < height; row += rows_per_request) {
            const auto rows =
                static_cast<std::uint16_t>(std::min<std::size_t>(rows_per_request, height - row));
            xcb_put_image(connection_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, width,
                          rows, x, static_cast<std::int16_t>(y + row), 0, screen_->root_depth,
                          static_cast<std::uint32_t>(rows * row_bytes),
                          bgra.data() + row * row_bytes);
        }
    }

    // Fills a rectangle with a colour 0xRRGGBB.
    void fill(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
              std::uint32_t rgb) {
        const std::uint32_t foreground[] = {rgb};
        xcb_change_gc(connection_.get(), gc_, XCB_GC_FOREGROUND, foreground);
        const xcb_rectangle_t rectangle{x, y, width, height};
        xcb_poly_fill_rectangle(connection_.get(), screen_->root, gc_, 1, &rectangle);
    }

    // Returns once the server has carried out everything sent so far.
    void sync() {
        std::unique_ptr<xcb_get_input_focus_reply_t, Free> reply(xcb_get_input_focus_reply(
            connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
    }

  private:
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    const xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace varnik::testing
