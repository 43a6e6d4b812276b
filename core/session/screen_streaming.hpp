#pragma once

// The host's screen stream: a capture thread grabs the shared monitor and turns what changed into
// screen payloads (JPEG bands, or H.264 packets while an encoder works), a sending task on the
// session's strand writes them as screen records and adapts frame rate and quality to how long
// that takes. The two meet only through a queue of at most two batches and three one-byte atomic
// cells (frame rate, quality, key-frame request).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/bytes.hpp"
#include "media/capture.hpp"
#include "media/h264.hpp"
#include "net/quic_endpoint.hpp"
#include "session/side_task.hpp"

namespace varnik::session {

using StreamClock = std::chrono::steady_clock;
using EncoderFactory = std::function<std::expected<media::H264Encoder, media::H264Error>(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate)>;
using DefaultOpener = std::function<std::expected<media::CaptureSession, media::CaptureError>()>;

// Set by the session when the viewer asks for a key frame; taken by the capture thread.
using KeyframeFlag = std::shared_ptr<std::atomic<bool>>;

// Fixed when a run starts.
struct StreamingParameters {
    // The monitor chosen by the user; none captures the primary one.
    std::optional<std::uint64_t> monitor;
    std::uint8_t max_fps = 30;
    std::uint8_t max_quality = 70;
    // A complete picture goes out when nothing was sent for this long.
    std::chrono::milliseconds refresh_interval{1000};
    bool use_h264 = false;
    KeyframeFlag keyframe = std::make_shared<std::atomic<bool>>(false);

    // The platform's capture and encoder; tests put synthetic frames and encoders that fail here.
    media::SessionOpener open_monitor = &media::CaptureSession::open;
    DefaultOpener open_default = &media::open_default;
    EncoderFactory create_encoder = &media::H264Encoder::create;
    // Read for the refresh timer only; the sleeps between frames run on real time.
    std::function<StreamClock::time_point()> now = &StreamClock::now;
};

// Frame rate and quality, written by the sending task after every batch and read by the capture
// thread once per iteration.
struct StreamCells {
    std::atomic<std::uint8_t> fps{30};
    std::atomic<std::uint8_t> quality{70};
};

// The output of one capture iteration: screen payloads in sending order.
using Batch = std::vector<Bytes>;

// The bounded queue from the capture thread (one producer) to the sending task (one consumer).
// Closing it, from either side, ends both: the producer's put fails, the consumer's take gives
// nothing, batches still waiting are dropped.
class BatchQueue {
  public:
    static constexpr std::size_t capacity = 2;

    // `executor`: where the consumer waits.
    explicit BatchQueue(const asio::any_io_executor& executor);

    // Blocks while `capacity` batches wait. False, with nothing queued, once the queue is closed
    // or `stop` is requested.
    bool put(Batch batch, std::stop_token stop);
    // The oldest waiting batch, without waiting.
    std::optional<Batch> try_take();
    // The oldest batch, waiting for one; nothing once the queue is closed.
    asio::awaitable<std::optional<Batch>> take();

    void close();
    bool closed() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any room_;
    std::deque<Batch> batches_;
    bool closed_ = false;
    // Rung after every put and at close; holds at most one ring, so none is lost between the
    // consumer's check and its wait. (The bool is only the payload a channel needs.)
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> doorbell_;
};

// The H.264 bit rate in bits per second for a frame of `width` × `height` at `fps`: scaled by
// quality ÷ `max_quality` (at most 1) when `quality` is given, left unscaled when it is not (at
// encoder creation), and kept within 500 000 … 20 000 000. Frame rate and quality count as at
// least 1.
std::uint32_t h264_bitrate(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                           std::optional<std::uint8_t> quality, std::uint8_t max_quality);

// The capture thread's body. Runs until `stop` is requested, the queue closes, or capture cannot
// be opened at all; closes the queue when it ends.
void run_capture(std::stop_token stop, const StreamingParameters& parameters,
                 const StreamCells& cells, BatchQueue& queue);

namespace detail {
struct RunState;
}

// One run of screen streaming: its screen stream, adaptive state, queue and capture thread.
class ScreenRun {
  public:
    ScreenRun(const ScreenRun&) = delete;
    ScreenRun& operator=(const ScreenRun&) = delete;
    // Only a run that was never stopped waits here for its capture thread.
    ~ScreenRun();

    // Aborts the sending task and waits, without blocking the strand, for the capture thread to
    // end; then joins it. Call on the strand the run was started on.
    asio::awaitable<void> stop();

  private:
    friend std::unique_ptr<ScreenRun> start_streaming(asio::any_io_executor strand,
                                                      StreamingParameters parameters,
                                                      net::QuicConnection connection);
    ScreenRun() = default;

    SideTask sender_;
    std::shared_ptr<detail::RunState> state_;
};

// Starts a run on `strand`, the strand of `connection`'s endpoint: the sending task opens the
// screen stream and then starts the capture thread. The run ends by itself when the stream fails
// or capture cannot start; the handle stays until stop().
std::unique_ptr<ScreenRun> start_streaming(asio::any_io_executor strand,
                                           StreamingParameters parameters,
                                           net::QuicConnection connection);

}  // namespace varnik::session
