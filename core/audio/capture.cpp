/*
 * Runs loopback capture on a thread of its own and hands the packets to an AudioCapture through a
 * shared CaptureRun. The start function waits on a promise until the thread has opened the source
 * or failed, so a device error comes back as its return value. The thread then reads, leaves out
 * what the silence gate holds back and queues the rest, until the stop flag is set or the device
 * fails. Stopping joins the thread before the CaptureRun is freed, because the thread uses it
 * through a plain pointer.
 */
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "audio/audio.hpp"
#include "audio/packet_queue.hpp"
#include "audio/silence_gate.hpp"
#include "common/log.hpp"

namespace varnik::audio {

namespace detail {

// What the capture thread and the receiving end share.
struct CaptureRun {
    explicit CaptureRun(std::function<void()> wake)
        : queue(capture_queue_capacity, std::move(wake)) {}

    PacketQueue queue;
    std::atomic<bool> stop{false};
    // The open source while the thread uses it; guarded so that interrupt never meets a
    // source that is being destroyed.
    std::mutex source_mutex;
    platform::LoopbackSource* source = nullptr;
    std::thread thread;

    void interrupt() {
        std::lock_guard lock(source_mutex);
        if (source != nullptr) {
            source->interrupt();
        }
    }
};

}  // namespace detail

namespace {

void run_capture(detail::CaptureRun& run, const platform::LoopbackOpener& open,
                 std::promise<std::expected<void, AudioError>>& opened) {
    auto source = open();
    if (!source) {
        run.queue.close();
        opened.set_value(std::unexpected(source.error()));
        return;
    }
    {
        // Published before success is reported: an AudioCapture exists only after that, so its
        // stop() can already interrupt the first read.
        std::lock_guard lock(run.source_mutex);
        run.source = source->get();
    }
    opened.set_value({});

    SilenceGate gate;
    const auto deliver = [&](AudioPacket&& packet) {
        if (gate.pass(packet)) {
            run.queue.push(std::move(packet));
        }
    };
    while (!run.stop.load()) {
        if (!(*source)->read(deliver)) {
            spdlog::warn("audio capture failed");
            break;
        }
    }
    {
        std::lock_guard lock(run.source_mutex);
        run.source = nullptr;
    }
    // The device is released on the thread that opened it.
    source->reset();
    // Closed last, so ended() cannot turn true while the device is still held.
    run.queue.close();
}

}  // namespace

AudioCapture::AudioCapture(std::unique_ptr<detail::CaptureRun> run) : run_(std::move(run)) {}

AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
    if (this != &other) {
        // The capture held so far must end first: destroying a CaptureRun whose thread is still
        // joinable would terminate the program.
        stop();
        run_ = std::move(other.run_);
    }
    return *this;
}

AudioCapture::~AudioCapture() {
    stop();
}

void AudioCapture::stop() {
    if (!run_) {
        return;
    }
    // The flag goes before the interrupt, so a read woken by it finds the flag set and the loop
    // ends.
    run_->stop.store(true);
    run_->interrupt();
    if (run_->thread.joinable()) {
        run_->thread.join();
    }
    run_.reset();
}

std::optional<AudioPacket> AudioCapture::try_receive() {
    return run_ ? run_->queue.try_pop() : std::nullopt;
}

std::optional<AudioPacket> AudioCapture::receive_for(std::chrono::milliseconds timeout) {
    return run_ ? run_->queue.pop_for(timeout) : std::nullopt;
}

bool AudioCapture::ended() const {
    // A moved-from capture counts as ended, so a loop polling it finishes.
    return !run_ || run_->queue.finished();
}

std::size_t AudioCapture::dropped() const {
    return run_ ? run_->queue.dropped() : 0;
}

std::expected<AudioCapture, AudioError> start_audio_capture_from(platform::LoopbackOpener open,
                                                                 std::function<void()> wake) {
    auto run = std::make_unique<detail::CaptureRun>(std::move(wake));
    std::promise<std::expected<void, AudioError>> opened;
    auto result = opened.get_future();
    // The thread owns the promise, so nothing it touches after reporting belongs to this frame.
    run->thread =
        std::thread([state = run.get(), open = std::move(open),
                     opened = std::move(opened)]() mutable { run_capture(*state, open, opened); });
    const auto outcome = result.get();
    if (!outcome) {
        // The thread returns right after reporting the failure, and must be joined before `run` is
        // destroyed.
        run->thread.join();
        spdlog::warn("audio capture could not start error=\"{}\"", to_text(outcome.error()));
        return std::unexpected(outcome.error());
    }
    return AudioCapture(std::move(run));
}

std::expected<AudioCapture, AudioError> start_audio_capture(std::function<void()> wake) {
    return start_audio_capture_from(&platform::open_loopback, std::move(wake));
}

}  // namespace varnik::audio
