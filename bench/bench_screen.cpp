// Screen sharing as a user sees it, on a private 1920 × 1080 Xvfb display:
//
// - BM_CaptureToUpdate: a host and a viewer session in this process; a rectangle is painted on
//   the host's screen and the time until the viewer's first update that shows it is taken
//   (ScreenFrame of the band holding it, or a ScreenImage with its colour at its centre), over
//   many changes: median and 99th percentile, for JPEG bands and for H.264.
// - BM_StreamingLoad: the host session in this process, the viewer a varnik-cli process; a window
//   (a filled rectangle) moves across the screen 30 times a second for ten seconds, and the CPU
//   time and peak memory of each side are read from the system. The host's figure includes the
//   small cost of this program painting the window.
// - BM_CaptureToGlass: as BM_CaptureToUpdate, but the viewer is the desktop app in a process of
//   its own on a second private display, and the time runs until the app's screen view reports
//   the swapped frame that first shows the change (see app_viewer.hpp); beside it the time until
//   the app's canvas had composed it.
// - BM_ViewerAppCpu: the scene of BM_StreamingLoad watched once by the app and once by a
//   varnik-cli viewer, each in a session of its own with the host in this process: the CPU time
//   of each viewer process and their ratio.
// - BM_IdleDesktop: the pair of sessions on a desktop where nothing changes; the bytes on the
//   wire (all interfaces of the namespace) over one window with the screen shared, beside the same
//   sessions over a window of the same length before sharing started, and what the viewer was
//   shown meanwhile (JPEG bytes and bands, or decoded pictures). An unchanged screen should cost
//   only the complete picture that goes out when nothing was sent for a second. The window is
//   60 s unless VARNIK_BENCH_IDLE_SECONDS says otherwise; figures are per minute.
//
// Sessions talk over a network namespace of their own: the program runs itself again through
// in_private_network.sh, so nothing leaves this machine's loopback and the namespace's veth pair.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app_viewer.hpp"
#include "e2e/line_process.hpp"
#include "e2e/running_session.hpp"
#include "private_network_main.hpp"
#include "process_stats.hpp"
#include "support/x_server.hpp"

namespace {

using namespace varnik;
using namespace varnik::session;
using namespace varnik::session::e2e_sessions;
using bench::cpu_seconds;
using bench::peak_mib;
using varnik::testing::Painter;
using varnik::testing::ScopedEnv;
using varnik::testing::TempDir;
using varnik::testing::XServer;

constexpr std::uint16_t screen_width = 1920;
constexpr std::uint16_t screen_height = 1080;
constexpr auto patience = std::chrono::seconds(30);

// An io_context on a thread of its own, for one side's session.
class SessionThread {
  public:
    SessionThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~SessionThread() {
        work_.reset();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

SessionConfig bench_config(const std::string& name, bool h264) {
    SessionConfig c;
    c.device_name = name;
    c.stun_servers = {};
    c.upnp_enabled = false;
    c.lan_discovery = false;
    c.persist_identity = false;
    c.h264_enabled = h264;
    return c;
}

// A private X server of the benchmark's screen size, logging into `dir`; nothing when it cannot
// start.
std::optional<XServer> start_display(const TempDir& dir) {
    auto xvfb = varnik::testing::find_program("Xvfb");
    if (!xvfb) {
        return std::nullopt;
    }
    const auto size = std::to_string(screen_width) + "x" + std::to_string(screen_height);
    auto started = XServer::start({xvfb->string(), "-screen", "0", size + "x24", "-nolisten", "tcp"},
                                  dir.path() / "xvfb.log");
    if (!started) {
        return std::nullopt;
    }
    return std::move(*started);
}

// A private display with a mid-grey desktop.
struct Display {
    Display() {
        auto started = start_display(dir);
        if (!started) {
            return;
        }
        server.emplace(std::move(*started));
        env.emplace("DISPLAY", server->display());
        painter.emplace(server->display());
        painter->fill(0, 0, screen_width, screen_height, 0x808080);
        painter->sync();
    }
    bool ok() const { return painter && painter->ok(); }

    TempDir dir;
    std::optional<XServer> server;
    std::optional<ScopedEnv> env;
    std::optional<Painter> painter;
};

// What the viewer has seen since a change was painted at `since`.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point since;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t rgb = 0;
    std::optional<Clock::time_point> shown;

    void on_event(const SessionEvent& e) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        if (shown) {
            return;
        }
        if (const auto* tile = std::get_if<ev::ScreenFrame>(&e)) {
            // Bands are only sent when they changed: the first one after the change that holds
            // its row is the one that shows it.
            if (now >= since && y >= std::int32_t(tile->y) && y < std::int32_t(tile->y) + 128) {
                shown = now;
            }
        } else if (const auto* image = std::get_if<ev::ScreenImage>(&e)) {
            const std::size_t at = (std::size_t(y) * image->width + std::size_t(x)) * 4;
            if (at + 2 < image->rgba.size()) {
                const int r = image->rgba[at], g = image->rgba[at + 1], b = image->rgba[at + 2];
                const int dr = r - int(rgb >> 16 & 0xFF), dg = g - int(rgb >> 8 & 0xFF),
                          db = b - int(rgb & 0xFF);
                if (std::abs(dr) + std::abs(dg) + std::abs(db) < 40) {
                    shown = now;
                }
            }
        }
        if (shown) {
            changed.notify_all();
        }
    }
};

// Host and viewer sessions of this process, active, the host sharing unless `share` is off; the
// viewer's events go to `observer` first.
struct InProcessPair {
    InProcessPair(bool h264, std::function<void(const SessionEvent&)> observer,
                  bool share = true) {
        host.emplace(RunningSession::Role::Host, host_thread.executor(),
                     bench_config("Host", h264));
        auto ready = host->log->wait_for(kind<ev::InviteReady>, patience);
        if (!ready) {
            return;
        }
        auto config = bench_config("Viewer", h264);
        config.invite_code = ready->text;
        viewer.emplace(RunningSession::Role::Viewer, viewer_thread.executor(), std::move(config),
                       std::move(observer));
        if (!host->log->wait_for(kind<ev::AwaitingApproval>, patience)) {
            return;
        }
        host->command(command::Approve{0x00});
        if (!viewer->log->wait_for(kind<ev::Active>, patience)) {
            return;
        }
        if (share) {
            host->command(command::ScreenShareStart{});
        }
        active = true;
    }
    ~InProcessPair() {
        viewer.reset();
        host.reset();
    }

    SessionThread host_thread;
    SessionThread viewer_thread;
    std::optional<RunningSession> host;
    std::optional<RunningSession> viewer;
    bool active = false;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void BM_CaptureToUpdate(benchmark::State& state) {
    const bool h264 = state.range(0) != 0;
    const int changes = 100;
    Display display;
    if (!display.ok()) {
        state.SkipWithError("Xvfb could not start");
        return;
    }
    auto watch = std::make_shared<Watch>();
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        InProcessPair pair(h264, [watch](const SessionEvent& e) { watch->on_event(e); });
        if (!pair.active) {
            state.SkipWithError("the sessions did not become active");
            return;
        }
        // Let the first complete picture through before measuring.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int i = 0; i < changes; ++i) {
            const std::int16_t x = static_cast<std::int16_t>(100 + (i * 173) % 1600);
            const std::int16_t y = static_cast<std::int16_t>(100 + (i * 97) % 800);
            const std::uint32_t rgb = (i % 2) ? 0x2060E0 : 0xE06020;
            {
                std::lock_guard lock(watch->mutex);
                watch->x = x + 40;
                watch->y = y + 40;
                watch->rgb = rgb;
                watch->shown.reset();
                watch->since = Clock::now();
            }
            display.painter->fill(x, y, 80, 80, rgb);
            display.painter->sync();
            std::unique_lock lock(watch->mutex);
            if (watch->changed.wait_for(lock, std::chrono::seconds(5),
                                        [&] { return watch->shown.has_value(); })) {
                latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(*watch->shown - watch->since)
                        .count());
            }
            lock.unlock();
            // Back to grey, and a pause so that changes do not queue behind each other.
            display.painter->fill(x, y, 80, 80, 0x808080);
            display.painter->sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    state.counters["median_ms"] = percentile(latencies_ms, 0.5);
    state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters["seen"] = double(latencies_ms.size());
    state.counters["changes"] = changes;
}
BENCHMARK(BM_CaptureToUpdate)
    ->ArgName("h264")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A varnik-cli viewer (its home in `home`) admitted by `host` with view only, the host's screen
// shared and two seconds given to settle; nothing, with the benchmark skipped, when a step fails.
std::unique_ptr<e2e::LineProcess> share_with_cli_viewer(RunningSession& host,
                                                        const std::filesystem::path& home,
                                                        benchmark::State& state) {
    auto ready = host.log->wait_for(kind<ev::InviteReady>, patience);
    if (!ready) {
        state.SkipWithError("no invite");
        return nullptr;
    }
    auto viewer = std::make_unique<e2e::LineProcess>(
        std::vector<std::string>{VARNIK_CLI, "connect", "--no-stun", ready->text},
        std::vector<std::string>{"HOME=" + home.string(), "XDG_DATA_HOME"});
    if (!host.log->wait_for(kind<ev::AwaitingApproval>, patience)) {
        state.SkipWithError("the viewer did not reach the host");
        return nullptr;
    }
    host.command(command::Approve{0x00});
    if (!viewer->wait_for_line("active with ", patience)) {
        state.SkipWithError("the viewer did not become active");
        return nullptr;
    }
    host.command(command::ScreenShareStart{});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return viewer;
}

// A window moving across the screen 30 times a second for ten seconds; the seconds it took.
double play_scene(Display& display) {
    const auto start = Clock::now();
    const auto seconds = 10;
    const std::uint16_t window = 400;
    for (int frame = 0; frame < 30 * seconds; ++frame) {
        const auto x = static_cast<std::int16_t>((frame * 16) % (screen_width - window));
        const auto y = static_cast<std::int16_t>(200 + (frame * 4) % 400);
        display.painter->fill(0, 0, screen_width, screen_height, 0x808080);
        display.painter->fill(x, y, window, window * 3 / 4, 0x3050A0);
        display.painter->fill(static_cast<std::int16_t>(x + 10), static_cast<std::int16_t>(y + 30),
                              window - 20, window * 3 / 4 - 40, 0xF0F0F0);
        display.painter->sync();
        std::this_thread::sleep_until(start + std::chrono::microseconds(33'333 * (frame + 1)));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StreamingLoad(benchmark::State& state) {
    const bool h264 = state.range(0) != 0;
    Display display;
    if (!display.ok()) {
        state.SkipWithError("Xvfb could not start");
        return;
    }
    TempDir home;
    for (auto _ : state) {
        SessionThread host_thread;
        RunningSession host(RunningSession::Role::Host, host_thread.executor(),
                            bench_config("Host", h264));
        const auto viewer_process = share_with_cli_viewer(host, home.path(), state);
        if (!viewer_process) {
            return;
        }
        e2e::LineProcess& viewer = *viewer_process;

        const double host_before = cpu_seconds(::getpid());
        const double viewer_before = cpu_seconds(viewer.pid());
        const double elapsed = play_scene(display);
        state.counters["host_cpu_percent"] =
            100 * (cpu_seconds(::getpid()) - host_before) / elapsed;
        state.counters["viewer_cpu_percent"] =
            100 * (cpu_seconds(viewer.pid()) - viewer_before) / elapsed;
        state.counters["host_peak_MiB"] = peak_mib(::getpid());
        state.counters["viewer_peak_MiB"] = peak_mib(viewer.pid());
        // The viewer's own account of the last second: frame rate (and bit rate for bands).
        const auto lines = viewer.lines();
        const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                       [](const auto& l) { return l.starts_with("screen: "); });
        if (last != lines.rend()) {
            state.SetLabel(*last);
        }
        viewer.send_line("/quit");
        viewer.wait_for_exit(patience);
    }
}
BENCHMARK(BM_StreamingLoad)
    ->ArgName("h264")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A second private display, for the app's window; it does not become this process's DISPLAY.
struct ViewerDisplay {
    ViewerDisplay() : server(start_display(dir)) {}

    TempDir dir;
    TempDir home;
    std::optional<XServer> server;
};

// The host session of this process with the app connected as its viewer and the screen shared,
// or an error.
struct AppViewerSession {
    AppViewerSession(bool h264, ViewerDisplay& viewer_display) {
        host.emplace(RunningSession::Role::Host, host_thread.executor(),
                     bench_config("Host", h264));
        auto ready = host->log->wait_for(kind<ev::InviteReady>, patience);
        if (!ready) {
            error = "no invite";
            return;
        }
        const auto home = viewer_display.home.path();
        app.emplace(std::vector<std::string>{varnik::bench::self_path(), "--app-viewer", ready->text,
                                             VARNIK_SOURCE_DIR},
                    std::vector<std::string>{"DISPLAY=" + viewer_display.server->display(),
                                             "QT_QPA_PLATFORM=xcb", "HOME=" + home.string(),
                                             "XDG_DATA_HOME=" + (home / "data").string(),
                                             "XDG_CONFIG_HOME=" + (home / "config").string(),
                                             "ASAN_OPTIONS=detect_leaks=0"});
        if (!host->log->wait_for(kind<ev::AwaitingApproval>, patience)) {
            error = "the app did not reach the host: " + app->output();
            return;
        }
        host->command(command::Approve{0x00});
        host->command(command::ScreenShareStart{});
        if (!app->wait_for_line("ready", std::chrono::seconds(120))) {
            error = "the app showed no picture: " + app->output();
        }
    }
    ~AppViewerSession() {
        if (app) {
            app->send_line("quit");
            app->wait_for_exit(patience);
        }
    }

    SessionThread host_thread;
    std::optional<RunningSession> host;
    std::optional<e2e::LineProcess> app;
    std::string error;
};

void BM_CaptureToGlass(benchmark::State& state) {
    const bool h264 = state.range(0) != 0;
    const int changes = 100;
    Display display;
    ViewerDisplay viewer_display;
    if (!display.ok() || !viewer_display.server) {
        state.SkipWithError("Xvfb could not start");
        return;
    }
    std::vector<double> shown_ms;
    std::vector<double> composed_ms;
    for (auto _ : state) {
        AppViewerSession session(h264, viewer_display);
        if (!session.error.empty()) {
            state.SkipWithError(session.error.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto& app = *session.app;
        std::size_t seen_lines = app.lines().size();
        // The first line after the ones seen so far that starts with `prefix`.
        const auto next = [&](std::string_view prefix) -> std::optional<std::string> {
            const auto limit = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < limit) {
                const auto lines = app.lines();
                for (; seen_lines < lines.size(); ++seen_lines) {
                    if (lines[seen_lines].starts_with(prefix)) {
                        return lines[seen_lines++].substr(prefix.size());
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            return std::nullopt;
        };
        for (int i = 0; i < changes; ++i) {
            const std::int16_t x = static_cast<std::int16_t>(100 + (i * 173) % 1600);
            const std::int16_t y = static_cast<std::int16_t>(100 + (i * 97) % 800);
            const std::uint32_t rgb = (i % 2) ? 0x2060E0 : 0xE06020;
            char watch[64];
            std::snprintf(watch, sizeof watch, "watch %d %d %06x", x + 40, y + 40, rgb);
            app.send_line(watch);
            // Let the app take the line before the change is made.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen_lines = app.lines().size();
            const auto since = Clock::now();
            display.painter->fill(x, y, 80, 80, rgb);
            display.painter->sync();
            const auto composed = next("composed ");
            const auto shown = composed ? next("shown ") : std::nullopt;
            const auto ms = [&](const std::string& ns) {
                const auto at = Clock::time_point(std::chrono::nanoseconds(std::stoll(ns)));
                return std::chrono::duration<double, std::milli>(at - since).count();
            };
            if (composed && shown) {
                composed_ms.push_back(ms(*composed));
                shown_ms.push_back(ms(*shown));
            }
            display.painter->fill(x, y, 80, 80, 0x808080);
            display.painter->sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    state.counters["median_ms"] = percentile(shown_ms, 0.5);
    state.counters["p99_ms"] = percentile(shown_ms, 0.99);
    state.counters["composed_median_ms"] = percentile(composed_ms, 0.5);
    state.counters["composed_p99_ms"] = percentile(composed_ms, 0.99);
    state.counters["seen"] = double(shown_ms.size());
    state.counters["changes"] = changes;
}
BENCHMARK(BM_CaptureToGlass)
    ->ArgName("h264")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ViewerAppCpu(benchmark::State& state) {
    const bool h264 = state.range(0) != 0;
    Display display;
    ViewerDisplay viewer_display;
    if (!display.ok() || !viewer_display.server) {
        state.SkipWithError("Xvfb could not start");
        return;
    }
    for (auto _ : state) {
        double app_percent = 0;
        {
            AppViewerSession session(h264, viewer_display);
            if (!session.error.empty()) {
                state.SkipWithError(session.error.c_str());
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double before = cpu_seconds(session.app->pid());
            const double elapsed = play_scene(display);
            app_percent = 100 * (cpu_seconds(session.app->pid()) - before) / elapsed;
            state.counters["app_peak_MiB"] = peak_mib(session.app->pid());
        }
        double cli_percent = 0;
        {
            SessionThread host_thread;
            RunningSession host(RunningSession::Role::Host, host_thread.executor(),
                                bench_config("Host", h264));
            const auto viewer_process =
                share_with_cli_viewer(host, viewer_display.home.path(), state);
            if (!viewer_process) {
                return;
            }
            e2e::LineProcess& viewer = *viewer_process;
            const double before = cpu_seconds(viewer.pid());
            const double elapsed = play_scene(display);
            cli_percent = 100 * (cpu_seconds(viewer.pid()) - before) / elapsed;
            state.counters["cli_peak_MiB"] = peak_mib(viewer.pid());
            viewer.send_line("/quit");
            viewer.wait_for_exit(patience);
        }
        state.counters["app_cpu_percent"] = app_percent;
        state.counters["cli_cpu_percent"] = cli_percent;
        state.counters["app_over_cli"] = cli_percent > 0 ? app_percent / cli_percent : 0;
    }
}
BENCHMARK(BM_ViewerAppCpu)
    ->ArgName("h264")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Bytes sent so far on every interface of this network namespace (loopback and the veth pair):
// both sessions' packets, each counted once, by the sending side. From /proc/net/dev, which
// shows the namespace of the reader (sysfs would show the one it was mounted in).
std::uint64_t wire_bytes() {
    std::ifstream dev("/proc/net/dev");
    std::uint64_t total = 0;
    for (std::string line; std::getline(dev, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;  // the two heading lines
        }
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t value = 0;
        for (int i = 0; i < 9 && fields >> value; ++i) {
        }
        total += value;  // the ninth number: bytes sent
    }
    return total;
}

std::chrono::seconds idle_window() {
    if (const char* text = std::getenv("VARNIK_BENCH_IDLE_SECONDS")) {
        return std::chrono::seconds(std::max(1L, std::strtol(text, nullptr, 10)));
    }
    return std::chrono::seconds(60);
}

// What the viewer was shown: JPEG bands and their bytes, decoded H.264 pictures.
struct Shown {
    std::atomic<std::uint64_t> bands{0};
    std::atomic<std::uint64_t> band_bytes{0};
    std::atomic<std::uint64_t> pictures{0};

    void on_event(const SessionEvent& e) {
        if (const auto* tile = std::get_if<ev::ScreenFrame>(&e)) {
            ++bands;
            band_bytes += tile->jpeg.size();
        } else if (std::holds_alternative<ev::ScreenImage>(e)) {
            ++pictures;
        }
    }
};

void BM_IdleDesktop(benchmark::State& state) {
    const bool h264 = state.range(0) != 0;
    const auto window = idle_window();
    const double per_minute = 60.0 / double(window.count());
    Display display;
    if (!display.ok()) {
        state.SkipWithError("Xvfb could not start");
        return;
    }
    auto shown = std::make_shared<Shown>();
    for (auto _ : state) {
        InProcessPair pair(
            h264, [shown](const SessionEvent& e) { shown->on_event(e); }, false);
        if (!pair.active) {
            state.SkipWithError("the sessions did not become active");
            return;
        }
        // The reference: the same active sessions, the screen not shared.
        const std::uint64_t quiet_start = wire_bytes();
        std::this_thread::sleep_for(window);
        const std::uint64_t quiet = wire_bytes() - quiet_start;

        pair.host->command(command::ScreenShareStart{});
        // The first complete picture goes out and settles.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const std::uint64_t bands = shown->bands;
        const std::uint64_t band_bytes = shown->band_bytes;
        const std::uint64_t pictures = shown->pictures;
        const std::uint64_t sharing_start = wire_bytes();
        std::this_thread::sleep_for(window);
        const std::uint64_t sharing = wire_bytes() - sharing_start;

        state.counters["wire_B_per_min"] = double(sharing) * per_minute;
        state.counters["unshared_wire_B_per_min"] = double(quiet) * per_minute;
        state.counters["screen_wire_B_per_min"] =
            (double(sharing) - double(quiet)) * per_minute;
        state.counters["jpeg_B_per_min"] = double(shown->band_bytes - band_bytes) * per_minute;
        state.counters["bands_per_min"] = double(shown->bands - bands) * per_minute;
        state.counters["pictures_per_min"] = double(shown->pictures - pictures) * per_minute;
    }
}
BENCHMARK(BM_IdleDesktop)
    ->ArgName("h264")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The app as a viewer, started by BM_CaptureToGlass and BM_ViewerAppCpu.
    if (argc >= 2 && std::strcmp(argv[1], "--app-viewer") == 0) {
        return varnik::bench::run_app_viewer(argc, argv);
    }
    // Into a network namespace of our own first, then the benchmarks.
    return varnik::bench::run_benchmarks_in_private_network(argc, argv, VARNIK_PRIVATE_NETWORK);
}
