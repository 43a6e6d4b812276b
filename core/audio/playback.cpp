/*
 * Runs a playback thread that moves packets from a bounded packet queue through a sample queue
 * into the platform's sink. The caller's side only pushes packets; the sink is opened, fed and
 * destroyed on the thread. The two sides share the packet queue alone, and closing it is the stop
 * signal in both directions: the handle closes it to end the thread, and the thread closes it when
 * playback ends, so later sends return false.
 */
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.hpp"
#include "audio/packet_queue.hpp"
#include "audio/sample_queue.hpp"
#include "common/log.hpp"

namespace varnik::audio {

namespace detail {

// Lives on the heap because the thread keeps a plain pointer to it: moving the handle moves only
// the owning pointer, and the queue stays where it is.
struct PlaybackRun {
    PlaybackRun() : queue(playback_queue_capacity) {}

    PacketQueue queue;
    std::thread thread;
};

}  // namespace detail

namespace {

// How long the thread waits for a packet before it feeds the device again.
constexpr std::chrono::milliseconds feed_interval{10};

// The zero check on the channel count must come before the remainder, which would otherwise divide
// by zero.
bool playable(const AudioPacket& packet) {
    return packet.sample_rate != 0 && packet.channels != 0 &&
           packet.samples.size() % packet.channels == 0;
}

void run_playback(PacketQueue& queue, const platform::PlaybackOpener& open) {
    // The first packet that can be played decides the device format.
    std::optional<AudioPacket> first;
    while (!first) {
        first = queue.pop();
        if (!first) {
            return;
        }
        if (!playable(*first)) {
            first.reset();
        }
    }
    auto sink = open(first->sample_rate, first->channels);
    if (!sink) {
        spdlog::warn("audio playback could not start error=\"{}\"", to_text(sink.error()));
        return;
    }
    const std::uint16_t channels = first->channels;
    // For a device buffer of 4800 frames in stereo the limit is 2 × 4800 × 2 = 19200 samples.
    SampleQueue samples(channels, playback_queue_limit((*sink)->buffer_frames(), channels));
    samples.append(*first);
    first.reset();

    std::vector<std::int16_t> chunk;
    for (;;) {
        // Everything that arrived is queued before the device is fed, so the limit applies to
        // all of it and keeps the newest samples.
        for (auto packet = queue.pop_for(feed_interval); packet; packet = queue.try_pop()) {
            // A later packet with another channel count is refused by the sample queue and
            // skipped, as the device format stays fixed.
            samples.append(*packet);
        }
        // Checked after draining, so a close abandons the samples still waiting and a stop does
        // not have to play them out.
        if (queue.closed()) {
            return;
        }
        const auto room = (*sink)->free_frames();
        if (!room) {
            spdlog::warn("audio playback failed");
            return;
        }
        const std::size_t frames = std::min<std::size_t>(samples.frames(), *room);
        // Either nothing is waiting or the device is full. The wait for a packet at the top of the
        // loop keeps this from spinning.
        if (frames == 0) {
            continue;
        }
        chunk.resize(frames * channels);
        samples.take(chunk);
        if (!(*sink)->write(chunk)) {
            spdlog::warn("audio playback failed");
            return;
        }
    }
}

}  // namespace

AudioPlayback::AudioPlayback(std::unique_ptr<detail::PlaybackRun> run) : run_(std::move(run)) {}

AudioPlayback::AudioPlayback(AudioPlayback&&) noexcept = default;

AudioPlayback& AudioPlayback::operator=(AudioPlayback&& other) noexcept {
    if (this != &other) {
        // The current thread has to be joined before its run is replaced, since destroying a
        // joinable std::thread ends the program.
        stop();
        run_ = std::move(other.run_);
    }
    return *this;
}

AudioPlayback::~AudioPlayback() {
    stop();
}

void AudioPlayback::stop() {
    if (!run_) {
        return;
    }
    // Closing comes before the join because it wakes a thread blocked in a pop; without it the
    // join could wait forever.
    run_->queue.close();
    if (run_->thread.joinable()) {
        run_->thread.join();
    }
    run_.reset();
}

bool AudioPlayback::send(AudioPacket packet) {
    // After a stop or a move the handle has no run, and sending simply returns false.
    return run_ && run_->queue.push(std::move(packet));
}

AudioPlayback start_audio_playback_to(platform::PlaybackOpener open) {
    auto run = std::make_unique<detail::PlaybackRun>();
    run->thread = std::thread([state = run.get(), open = std::move(open)] {
        run_playback(state->queue, open);
        // Sending fails from now on.
        state->queue.close();
    });
    return AudioPlayback(std::move(run));
}

AudioPlayback start_audio_playback() {
    return start_audio_playback_to(&platform::open_playback);
}

}  // namespace varnik::audio
