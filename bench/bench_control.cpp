// Remote control and clipboard costs, host and viewer sessions in one process over loopback, the
// host on a private Xvfb display:
// - input latency: from queueing a viewer's pointer move (what session_send_input_event does) to
//   the pointer standing there on the host's X server, over a few hundred moves;
// - the processor time an idle active session spends, with and without clipboard sharing (whose
//   poll runs twice a second on each side).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/runtime.hpp"
#include "session/session_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/session_event_log.hpp"
#include "support/x_server.hpp"

namespace {

using namespace varnik;
using namespace varnik::session;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The updates of one session, waited for from the main thread (screen updates left out).
class Updates : public testing::SessionEventLog {
  public:
    // Gives up after 30 s with an empty result, so a session that stalls ends the benchmark with a
    // message instead of hanging it.
    template <typename T>
    std::optional<T> wait_for() {
        return SessionEventLog::wait_for<T>(30s);
    }
};

// The updates are taken by reference while the coroutine runs detached, so the log must stay at
// one address as long as events still arrive.
asio::awaitable<void> pump(std::shared_ptr<EventChannel> events, Updates& updates) {
    return testing::pump_events<event::ScreenFrame, event::ScreenImage>(std::move(events), updates);
}

// With STUN, port mapping and LAN discovery off and loopback candidates on, the two sessions meet
// inside this machine, and the figures do not depend on the network around it.
SessionConfig local_config(const char* name) {
    SessionConfig config;
    config.device_name = name;
    config.stun_servers = {};
    config.upnp_enabled = false;
    config.lan_discovery = false;
    config.include_loopback = true;
    config.persist_identity = false;
    return config;
}

struct Pair {
    StartedSession host;
    StartedSession viewer;
    Updates host_updates;
    Updates viewer_updates;
};

// Does not wait: the result is false when the channel cannot take the command at once, and the
// command is then dropped. An input lost this way would show up as a timed-out move.
bool send_command(StartedSession& s, SessionCommand c) {
    return s.handle.commands->try_send(asio::error_code{}, std::move(c));
}

// A host and a viewer in the active phase with `permissions`.
bool connect(Runtime& runtime, Pair& pair, std::uint8_t permissions) {
    pair.host = start_host_session(runtime.executor(), local_config("Host"));
    asio::co_spawn(runtime.executor(), pump(pair.host.events, pair.host_updates), asio::detached);
    auto invite = pair.host_updates.wait_for<event::InviteReady>();
    if (!invite) {
        return false;
    }
    // The viewer can only be set up now, because its invite code comes from the host's
    // InviteReady.
    auto config = local_config("Viewer");
    config.invite_code = invite->code;
    pair.viewer = start_viewer_session(runtime.executor(), std::move(config));
    asio::co_spawn(runtime.executor(), pump(pair.viewer.events, pair.viewer_updates),
                   asio::detached);
    if (!pair.host_updates.wait_for<event::AwaitingApproval>()) {
        return false;
    }
    send_command(pair.host, command::Approve{permissions});
    return pair.viewer_updates.wait_for<event::Active>().has_value();
}

// Waits for both sides to close, so that a finished pair does not add its processor time to the
// next measurement.
void end(Pair& pair) {
    send_command(pair.viewer, command::Close{});
    pair.viewer_updates.wait_for<event::Closed>();
    pair.host_updates.wait_for<event::Closed>();
}

// User plus system time of the whole process, so host and viewer count together, while Xvfb, a
// process of its own, does not.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int pointer_x(xcb_connection_t* c, xcb_window_t root) {
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    const int x = reply ? reply->root_x : -1;
    std::free(reply);
    return x;
}

}  // namespace

int main() {
    auto xvfb = testing::find_program("Xvfb");
    if (!xvfb) {
        std::fprintf(stderr, "bench_control: Xvfb is not installed\n");
        return 1;
    }
    testing::TempDir dir;
    // With -noreset the server keeps running unchanged when its last client disconnects between
    // two pairs.
    auto server = testing::XServer::start(
        {xvfb->string(), "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"},
        dir.path() / "xvfb.log");
    if (!server) {
        std::fprintf(stderr, "bench_control: %s\n", server.error().c_str());
        return 1;
    }
    testing::ScopedEnv display("DISPLAY", server->display());
    testing::ScopedEnv home("HOME", dir.path().string());
    // Created after the environment is set, so that the sessions see the private display, and
    // destroyed before it is restored and the server goes.
    Runtime runtime{2};

    {
        Pair pair;
        if (!connect(runtime, pair, 0x03)) {
            std::fprintf(stderr, "bench_control: no session\n");
            return 1;
        }
        send_command(pair.host, command::ScreenShareStart{});
        std::this_thread::sleep_for(1s);
        xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        std::vector<double> micros;
        constexpr int moves = 400;
        int timeouts = 0;
        for (int i = 0; i < moves; ++i) {
            // Alternating between the two halves of the screen: each move lands far from the last.
            const float fraction = (i % 2 == 0 ? 0.25F : 0.75F) + 0.0001F * static_cast<float>(i);
            // A quarter of the 1280 pixels is x = 320 and three quarters is 960, so a move covers
            // about 640 pixels; having gone 320 of them counts as arrived.
            const int before = pointer_x(c, root);
            const auto start = Clock::now();
            send_command(pair.viewer, command::Input{MouseMove{fraction, 0.5F}});
            // Each look is a round trip to the X server, so a measured latency includes up to
            // about one such query.
            while (std::abs(pointer_x(c, root) - before) < 320) {
                if (Clock::now() - start > 2s) {
                    ++timeouts;
                    break;
                }
            }
            // A timed-out move is recorded too, at about 2 s, so it raises the tail figures rather
            // than vanishing from them. This also keeps the list at 400 entries, which the indices
            // 200 and 396 below rely on.
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            std::this_thread::sleep_for(5ms);
        }
        xcb_disconnect(c);
        std::sort(micros.begin(), micros.end());
        std::printf(
            "input latency over %d pointer moves: median %.0f us, p99 %.0f us, max %.0f us"
            " (%d not seen within 2 s)\n",
            moves, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(),
            timeouts);
        end(pair);
    }

    // The second value adds only the bit 0x04, clipboard sharing, so the difference between the
    // two printed lines is its cost.
    for (const std::uint8_t permissions : {std::uint8_t{0x03}, std::uint8_t{0x07}}) {
        Pair pair;
        if (!connect(runtime, pair, permissions)) {
            std::fprintf(stderr, "bench_control: no session\n");
            return 1;
        }
        // Leaves the work of connecting out of the measured span.
        std::this_thread::sleep_for(2s);
        const double before = cpu_seconds();
        constexpr double idle = 20;
        std::this_thread::sleep_for(std::chrono::duration<double>(idle));
        const double used = cpu_seconds() - before;
        // For example, 0.4 s of processor time over the 20 s prints as 2.00%.
        std::printf("idle active session (host and viewer), %s: %.2f%% of one core\n",
                    permissions & 0x04 ? "clipboard shared" : "no clipboard", 100 * used / idle);
        end(pair);
    }
    return 0;
}
