/*
 * Runs a capture thread and a sending coroutine that together stream a screen. Each loop of the
 * thread takes a frame, encodes it as H.264 or JPEG tiles and puts the payloads as one batch into
 * a bounded queue; the coroutine takes batches, writes them and times the writes. Those times feed
 * the adaptive state, whose frame rate and quality go back to the thread through atomic cells.
 * Closing the queue is the common end signal: either side does it when it leaves, and the other
 * then stops at its next queue operation.
 */
#include "session/screen_streaming.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "media/tiles.hpp"
#include "net/quic_stream.hpp"
#include "session/adaptive.hpp"
#include "session/screen_records.hpp"
#include "session/streams.hpp"

namespace varnik::session {

namespace detail {
// Shared by the handle and the sending task; the capture thread sees only the cells, the queue
// and the end signal, never this, so it can never be the one that destroys its own jthread.
struct RunState {
    using EndSignal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    // The end signal has room for one value, so the capture thread can leave it there before
    // anybody waits for it.
    RunState(const asio::any_io_executor& strand, StreamingParameters parameters)
        : parameters(std::move(parameters)),
          cells(std::make_shared<StreamCells>()),
          queue(std::make_shared<BatchQueue>(strand)),
          capture_ended(std::make_shared<EndSignal>(strand, 1)) {}

    StreamingParameters parameters;
    std::shared_ptr<StreamCells> cells;
    std::shared_ptr<BatchQueue> queue;
    // Holds one value once the capture thread has left run_capture.
    std::shared_ptr<EndSignal> capture_ended;
    // Last member: destroyed first, so it is joined while everything above still exists.
    std::jthread capture;
};
}  // namespace detail

namespace {

constexpr auto reopen_pause = std::chrono::milliseconds(500);
constexpr double bits_per_pixel = 0.12;
constexpr double min_bitrate = 500'000;
constexpr double max_bitrate = 20'000'000;

// Sleeps `duration` unless a stop is requested first; false when stopped.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
    // Nobody else knows this condition variable and the predicate is never true, so only the stop
    // request or the timeout ends the wait.
    std::mutex mutex;
    std::condition_variable_any woken_by_stop_only;
    std::unique_lock lock(mutex);
    woken_by_stop_only.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

// The sleep between frames: 30 fps gives 1000 / 30 = 33 ms. Rates 0 and 1 both give a full second,
// which also keeps zero out of the division.
std::chrono::milliseconds frame_interval(std::uint8_t fps) {
    return std::chrono::milliseconds(fps < 2 ? 1000 : 1000 / fps);
}

// The encoder interface names its implementation only; these are the software ones.
bool is_hardware(std::string_view implementation) {
    // Names not listed here count as hardware; the result only goes into the log.
    return implementation != "libx264" && implementation != "libopenh264" &&
           implementation != "media foundation (software)";
}

class CaptureLoop {
  public:
    CaptureLoop(const std::stop_token& stop, const StreamingParameters& parameters,
                const StreamCells& cells, BatchQueue& queue)
        : stop_(stop), parameters_(parameters), cells_(cells), queue_(queue) {}

    void run() {
        auto opened = open_capture();
        if (!opened) {
            spdlog::warn("screen capture could not start error=\"{}\"",
                         media::to_text(opened.error()));
            return;
        }
        capture_.emplace(std::move(*opened));
        create_encoder();
        last_quality_ = cells_.quality.load();
        refresh_started_ = parameters_.now();

        while (!stop_.stop_requested() && !queue_.closed()) {
            const std::uint8_t quality = std::max<std::uint8_t>(cells_.quality.load(), 1);
            const std::uint8_t fps = cells_.fps.load();
            // Due once no batch has been queued for a whole refresh interval; the step is then
            // asked for a picture even if nothing changed.
            const bool force = parameters_.now() - refresh_started_ >= parameters_.refresh_interval;

            Batch batch;
            // The presence of an encoder chooses the path anew in each iteration, so losing it
            // switches to tiles without restarting the loop.
            auto captured = encoder_ ? video_step(quality, fps, force, batch)
                                     : tiles_step(quality, force, batch);
            last_quality_ = quality;
            if (!captured) {
                spdlog::warn("capture failed; reopening error=\"{}\"",
                             media::to_text(captured.error()));
                if (!sleep_unless_stopped(stop_, reopen_pause)) {
                    return;
                }
                auto reopened = open_capture();
                if (!reopened) {
                    continue;  // the next iteration fails again and retries after another pause
                }
                capture_.emplace(std::move(*reopened));
                // Also brings H.264 back after a fallback to tiles.
                create_encoder();
            } else if (!batch.empty()) {
                // Blocks while the queue is full, so a slow connection holds back capturing
                // instead of piling up old frames.
                if (!queue_.put(std::move(batch), stop_)) {
                    return;
                }
                // Restarted only after something was queued; empty iterations let the interval run
                // out and so lead to a forced picture.
                refresh_started_ = parameters_.now();
            }
            // The pause comes on top of the time spent capturing and encoding: at 30 fps, 10 ms of
            // work makes a round of about 43 ms.
            if (!sleep_unless_stopped(stop_, frame_interval(cells_.fps.load()))) {
                return;
            }
        }
    }

  private:
    std::expected<media::CaptureSession, media::CaptureError> open_capture() {
        // A chosen monitor that cannot be opened falls through to the default one. Reopening after
        // a failure tries the chosen one first again.
        if (parameters_.monitor) {
            auto session = parameters_.open_monitor(*parameters_.monitor);
            if (session) {
                return session;
            }
        }
        return parameters_.open_default();
    }

    void create_encoder() {
        // Dropped first, so each early return below leaves the loop in tile mode.
        encoder_.reset();
        if (!parameters_.use_h264) {
            return;
        }
        const std::uint32_t width = capture_->width();
        const std::uint32_t height = capture_->height();
        const std::uint8_t fps = std::max<std::uint8_t>(cells_.fps.load(), 1);
        // No quality is passed, so the encoder starts at the unscaled rate; video_step scales it
        // when the quality changes.
        auto created = parameters_.create_encoder(
            width, height, fps,
            h264_bitrate(width, height, fps, std::nullopt, parameters_.max_quality));
        if (!created) {
            spdlog::warn("H.264 unavailable; sending JPEG tiles error=\"{}\"",
                         media::to_text(created.error()));
            return;
        }
        spdlog::info("H.264 video hardware={} width={} height={} encoder={}",
                     is_hardware(created->implementation()), created->width(), created->height(),
                     created->implementation());
        encoder_.emplace(std::move(*created));
    }

    std::expected<void, media::CaptureError> tiles_step(std::uint8_t quality, bool force,
                                                        Batch& batch) {
        auto tiles = media::next_tiles(*capture_, quality, force);
        if (!tiles) {
            return std::unexpected(tiles.error());
        }
        for (const auto& tile : *tiles) {
            Bytes payload;
            encode_tile_payload(payload,
                                TileHeader{tile.frame_width, tile.frame_height, tile.x, tile.y},
                                tile.data);
            batch.push_back(std::move(payload));
        }
        return {};
    }

    std::expected<void, media::CaptureError> video_step(std::uint8_t quality, std::uint8_t fps,
                                                        bool force, Batch& batch) {
        // last_quality_ still holds the previous iteration's value here, since run updates it
        // after the step.
        if (quality != last_quality_) {
            encoder_->set_bitrate(h264_bitrate(capture_->width(), capture_->height(), fps, quality,
                                               parameters_.max_quality));
        }
        // A requested key frame is forced at most once per refresh interval, as often as the
        // refresh repairs a tile stream; a request within the interval waits for its end, so a
        // viewer asking without pause costs no more than one key frame per interval.
        const bool keyframe = keyframe_allowed() && parameters_.keyframe->exchange(false);
        auto frame = capture_->next_video_frame(force);
        if (!frame) {
            return std::unexpected(frame.error());
        }
        // No new picture is not an error: the batch stays empty and the refresh timer runs on.
        if (!*frame) {
            if (keyframe) {
                parameters_.keyframe->store(true);  // not lost on a still screen
            }
            return {};
        }
        // The interval starts only when a frame is there to carry the key frame, so a request put
        // back above does not use it up.
        if (keyframe) {
            last_requested_keyframe_ = parameters_.now();
        }
        auto packets = encoder_->encode(**frame, keyframe);
        if (!packets) {
            spdlog::warn("H.264 failed; falling back to JPEG tiles error=\"{}\"",
                         media::to_text(packets.error()));
            // Reported as success, because capturing itself still works. This frame is not sent;
            // the next iteration takes the tile path, which lasts until capture is reopened.
            encoder_.reset();
            return {};
        }
        for (const auto& packet : *packets) {
            Bytes payload;
            encode_h264_payload(payload, packet.keyframe, packet.data);
            batch.push_back(std::move(payload));
        }
        return {};
    }

    // The first request passes at once. With an interval of 1000 ms, a key frame at 0 ms makes a
    // request at 300 ms wait until 1000 ms.
    bool keyframe_allowed() const {
        return !last_requested_keyframe_ ||
               parameters_.now() - *last_requested_keyframe_ >= parameters_.refresh_interval;
    }

    // These refer to what run_capture was given, which outlives the loop object it builds.
    const std::stop_token& stop_;
    const StreamingParameters& parameters_;
    const StreamCells& cells_;
    BatchQueue& queue_;
    std::optional<media::CaptureSession> capture_;
    std::optional<media::H264Encoder> encoder_;
    std::uint8_t last_quality_ = 0;
    StreamClock::time_point refresh_started_;
    std::optional<StreamClock::time_point> last_requested_keyframe_;
};

// Two separate stores: an iteration that reads between them can pair the new frame rate with the
// old quality.
void publish(const AdaptiveState& adaptive, StreamCells& cells) {
    cells.fps.store(adaptive.fps());
    cells.quality.store(adaptive.quality());
}

// Holding the state by shared pointer keeps queue and cells alive for the whole task, even after
// the handle has let go of them.
asio::awaitable<void> send_screen(std::shared_ptr<detail::RunState> state,
                                  net::QuicConnection connection) {
    // However the task ends, also when aborted: the capture thread ends at its next queue
    // operation or sleep.
    struct Release {
        detail::RunState& state;
        ~Release() {
            state.queue->close();
            state.capture.request_stop();
        }
    } release{*state};

    auto opened = co_await open_stream(connection, StreamKind::Screen, ByteView{});
    if (!opened) {
        spdlog::warn("screen stream could not be opened error=\"{}\"", opened.error().text());
        co_return;
    }
    net::SendStream stream = std::move(*opened);

    const auto& parameters = state->parameters;
    AdaptiveState adaptive(parameters.max_fps, parameters.max_quality);
    // Done before the thread starts, so its first iteration already sees the adaptive values and
    // not the cells' defaults.
    publish(adaptive, *state->cells);

    // The parameters are copied, but the key-frame flag inside is a shared pointer, so the thread
    // still sees the session's requests. The end signal is sent after run_capture returns,
    // whatever ended it.
    state->capture = std::jthread([parameters, cells = state->cells, queue = state->queue,
                                   ended = state->capture_ended](std::stop_token stop) {
        run_capture(stop, parameters, *cells, *queue);
        ended->try_send(asio::error_code{}, true);
    });

    for (;;) {
        auto batch = co_await state->queue->take();
        if (!batch) {
            co_return;
        }
        // Measured from after the take, so waiting for the capture thread does not count as slow
        // sending.
        const auto started = StreamClock::now();
        for (const auto& payload : *batch) {
            auto written = co_await net::write_frame(stream, payload);
            if (!written) {
                spdlog::debug("screen stream write failed error=\"{}\"", written.error().text());
                co_return;
            }
        }
        adaptive.update(StreamClock::now() - started);
        publish(adaptive, *state->cells);
    }
}

}  // namespace

BatchQueue::BatchQueue(const asio::any_io_executor& executor) : doorbell_(executor, 1) {}

bool BatchQueue::put(Batch batch, std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        // Wakes for room, for closing or for a stop request, so the reason is checked again under
        // the lock before anything is queued.
        room_.wait(lock, stop, [this] { return closed_ || batches_.size() < capacity; });
        if (closed_ || stop.stop_requested()) {
            return false;
        }
        batches_.push_back(std::move(batch));
    }
    // Fails when a ring is already waiting, which is enough: take empties the queue before it
    // waits. After two quick puts it gets both batches without waiting, then uses up the one ring,
    // finds nothing and waits again.
    doorbell_.try_send(asio::error_code{}, true);
    return true;
}

std::optional<Batch> BatchQueue::try_take() {
    std::optional<Batch> batch;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || batches_.empty()) {
            return std::nullopt;
        }
        batch = std::move(batches_.front());
        batches_.pop_front();
    }
    // Notified after the lock is released, so the woken producer does not run straight into it.
    room_.notify_all();
    return batch;
}

asio::awaitable<std::optional<Batch>> BatchQueue::take() {
    for (;;) {
        auto batch = try_take();
        // An empty result alone may just mean that no batch is there yet; only a closed queue
        // turns it into the end.
        if (batch || closed()) {
            co_return batch;
        }
        asio::error_code ignored;
        // The error is caught in a variable instead of being thrown; the loop looks at the queue
        // again in either case.
        co_await doorbell_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void BatchQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        batches_.clear();
    }
    // Wakes a producer blocked in put; the ring below wakes the consumer.
    room_.notify_all();
    doorbell_.try_send(asio::error_code{}, true);
}

bool BatchQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// 1920 × 1080 at 30 fps gives 1920 · 1080 · 30 · 0.12 = 7 464 960; quality 35 of 70 halves it to 3
// 732 480. 3840 × 2160 at 30 fps would come to 29 859 840 and is cut to 20 000 000.
std::uint32_t h264_bitrate(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                           std::optional<std::uint8_t> quality, std::uint8_t max_quality) {
    double factor = 1.0;
    if (quality && max_quality != 0) {
        factor = std::min(1.0, std::max<double>(*quality, 1) / max_quality);
    }
    // Starting with the double factor keeps the whole product in floating point, so large frames
    // cannot overflow 32 bits.
    const double bits = factor * std::max<double>(fps, 1) * width * height * bits_per_pixel;
    return static_cast<std::uint32_t>(std::clamp(bits, min_bitrate, max_bitrate));
}

void run_capture(std::stop_token stop, const StreamingParameters& parameters,
                 const StreamCells& cells, BatchQueue& queue) {
    CaptureLoop(stop, parameters, cells, queue).run();
    // The sending task sees the end of the run.
    queue.close();
}

// Closing the queue frees a thread blocked in put and the stop request ends a sleep, so both must
// come before the join. After stop() the state is gone and nothing is left to do.
ScreenRun::~ScreenRun() {
    if (state_ && state_->capture.joinable()) {
        state_->queue->close();
        state_->capture.request_stop();
        state_->capture.join();
    }
}

asio::awaitable<void> ScreenRun::stop() {
    // Must come first: the task's end closes the queue and asks the thread to stop, and afterwards
    // the task can no longer start one.
    co_await sender_.stop();
    if (!state_) {
        co_return;
    }
    // Taken out of the handle, so a second stop() returns early and the destructor finds nothing
    // to join.
    auto state = std::move(state_);
    if (state->capture.joinable()) {
        // The sending task's end asked the thread to stop; wait for it off the strand's time.
        asio::error_code ignored;
        co_await state->capture_ended->async_receive(
            asio::redirect_error(asio::use_awaitable, ignored));
        // Short, since the thread sent its signal as its last step.
        state->capture.join();
    }
}

std::unique_ptr<ScreenRun> start_streaming(asio::any_io_executor strand,
                                           StreamingParameters parameters,
                                           net::QuicConnection connection) {
    // The constructor is private, which std::make_unique cannot reach.
    std::unique_ptr<ScreenRun> run(new ScreenRun());
    run->state_ = std::make_shared<detail::RunState>(strand, std::move(parameters));
    // The state must exist before this, as the task receives its own share of it.
    run->sender_.start(strand, send_screen(run->state_, std::move(connection)));
    return run;
}

}  // namespace varnik::session
