/*
 * Turns the user's share, stop, monitor and sound commands into at most one streaming run and one
 * audio relay, both on the session's connection. A non-null run_ marks a share in progress.
 * Starting and changing the monitor both go through restart(), which announces the new run to the
 * viewer before it streams; key-frame requests reach the run through a shared atomic flag. The
 * watcher hears of a start once the run exists, and of a stop once the run has ended.
 */
#include "session/host_screen.hpp"

#include "desktop/input.hpp"
#include "session/audio_relay.hpp"
#include "session/screen_streaming.hpp"

namespace varnik::session {
namespace {

class HostScreen final : public Feature {
  public:
    HostScreen(SessionCore& core, const Admission& admission, bool sound, ShareWatcher& watcher)
        : core_(core),
          watcher_(watcher),
          use_h264_(core.config().h264_enabled &&
                    (admission.peer_capabilities & msg::capability_h264)),
          sound_(sound) {}

    asio::awaitable<Claimed> on_message(SessionMessage& message) override {
        if (!std::holds_alternative<msg::KeyframeRequest>(message)) {
            co_return false;
        }
        // The run holds the same flag, so nothing is awaited here. A request that comes while
        // there is no run leaves the flag set, and the next run is handed it as it stands.
        keyframe_->store(true);
        co_return true;
    }

    asio::awaitable<Claimed> on_command(SessionCommand& command) override {
        if (std::holds_alternative<command::ScreenShareStart>(command)) {
            // A second start while a run exists is claimed without a restart, so the watcher is
            // not told twice.
            if (!run_) {
                auto started = co_await restart();
                // Claimed holds an error or a bool, so both are checked: when the announcement
                // could not be sent, run_ is still empty, and neither the watcher nor the relay
                // may go ahead.
                if (started && *started) {
                    watcher_.share_started();
                    if (sound_) {
                        co_await start_relay();
                    }
                }
                co_return started;
            }
            co_return true;
        }
        if (auto* sound = std::get_if<command::SetAudio>(&command)) {
            sound_ = sound->enabled;
            // Only a change that matters now touches the relay: off with a relay ends it, on
            // during a share without one starts it. Otherwise the choice is just kept for the next
            // share start.
            if (!sound_ && relay_) {
                co_await relay_->stop();
                relay_.reset();
            } else if (sound_ && run_ && !relay_) {
                co_await start_relay();
            }
            co_return true;
        }
        if (auto* select = std::get_if<command::SelectMonitor>(&command)) {
            // Kept without a share too, so that the next restart() streams this monitor.
            monitor_ = select->monitor_index;
            desktop::set_input_target(input_monitor());
            if (run_) {
                co_return co_await restart();
            }
            co_return true;
        }
        if (std::holds_alternative<command::ScreenShareStop>(command)) {
            // ScreenStopped is sent after the run has ended, and also when nothing was being
            // shared.
            co_await stop();
            SessionMessage stopped = msg::ScreenStopped{};
            co_return co_await sent(std::move(stopped));
        }
        co_return false;
    }

    // The run and the relay end before the session releases the connection they stream on.
    asio::awaitable<void> stop() override {
        // Must be read before stop_run() empties run_; asked afterwards it would be false and the
        // watcher would not be told.
        const bool sharing = run_ != nullptr;
        if (relay_) {
            co_await relay_->stop();
            relay_.reset();
        }
        co_await stop_run();
        if (sharing) {
            watcher_.share_stopped();
        }
    }

  private:
    asio::awaitable<void> stop_run() {
        if (run_) {
            co_await run_->stop();
            run_.reset();
        }
    }

    // Replaces any run by a new one on the selected monitor, announced to the viewer first. The
    // sound relay is not touched: a monitor change keeps it.
    asio::awaitable<Claimed> restart() {
        // The old run has ended before the new one is announced, so two runs never stream at once.
        co_await stop_run();
        // The viewer's pointer positions refer to the monitor it sees.
        desktop::set_input_target(input_monitor());
        SessionMessage started = msg::ScreenStarted{};
        if (auto announced = co_await sent(std::move(started)); !announced) {
            co_return announced;
        }
        StreamingParameters parameters;
        parameters.monitor = monitor_;
        parameters.max_fps = core_.config().max_fps;
        parameters.max_quality = core_.config().max_quality;
        parameters.refresh_interval = core_.config().refresh_interval;
        parameters.use_h264 = use_h264_;
        parameters.keyframe = keyframe_;
        run_ =
            start_streaming(core_.strand(), std::move(parameters), *core_.network().connection());
        co_return true;
    }

    // One relay per share start, replacing any earlier one.
    asio::awaitable<void> start_relay() {
        if (relay_) {
            co_await relay_->stop();
        }
        relay_ = start_audio_relay(core_.strand(), *core_.network().connection());
    }

    // The selected monitor for the input target; none means the primary one.
    std::optional<std::uint32_t> input_monitor() const {
        if (!monitor_) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(*monitor_);
    }

    // Turns the outcome of a write into what a handler returns: true once written, otherwise the
    // write's error, which callers pass on as their own result.
    asio::awaitable<Claimed> sent(SessionMessage message) {
        if (auto written = co_await core_.control().send(std::move(message)); !written) {
            co_return Claimed(std::unexpect, std::move(written.error()));
        }
        co_return true;
    }

    SessionCore& core_;
    ShareWatcher& watcher_;
    const bool use_h264_;
    // The host's sound goes out while sharing.
    bool sound_;
    KeyframeFlag keyframe_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::uint64_t> monitor_;
    std::unique_ptr<ScreenRun> run_;
    std::unique_ptr<AudioRelay> relay_;
};

}  // namespace

std::unique_ptr<Feature> make_host_screen(SessionCore& core, const Admission& admission, bool sound,
                                          ShareWatcher& watcher) {
    return std::make_unique<HostScreen>(core, admission, sound, watcher);
}

}  // namespace varnik::session
