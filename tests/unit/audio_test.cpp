// Audio packets, sample conversion, the queues and the silence gate, and the capture and
// playback threads over scripted devices (the PulseAudio back-end is tested against a real
// server in tests/integration/audio_pulse_test.cpp).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "audio/audio_packet.hpp"
#include "audio/packet_queue.hpp"
#include "audio/sample_queue.hpp"
#include "audio/silence_gate.hpp"
#include "support/log_capture.hpp"

namespace varnik::audio {
namespace {

using namespace std::chrono_literals;

// A bound for waits on other threads; reaching it is a failure, never a pause.
constexpr auto patience = 10s;

AudioPacket packet(std::uint32_t rate, std::uint16_t channels, std::vector<std::int16_t> samples) {
    return AudioPacket{std::move(samples), rate, channels};
}

// Samples first, first + 1, ... (distinct, so that any loss or reordering shows).
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first) {
    // The last value, first + count - 1, has to fit in 16 bits; the largest one used here is 20 *
    // 960 + 959 = 20159.
    std::vector<std::int16_t> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// Builds the six header bytes by hand, low byte first, so that the decoder can be given headers
// the encoder would have no reason to write, such as rate 0. A rate of 48000 (0xBB80) becomes 80
// BB 00 00.
std::vector<std::uint8_t> header(std::uint32_t rate, std::uint16_t channels) {
    return {static_cast<std::uint8_t>(rate),       static_cast<std::uint8_t>(rate >> 8),
            static_cast<std::uint8_t>(rate >> 16), static_cast<std::uint8_t>(rate >> 24),
            static_cast<std::uint8_t>(channels),   static_cast<std::uint8_t>(channels >> 8)};
}

// --- errors and packets ------------------------------------------------------------------------

TEST(AudioError, KindsHaveTheirTexts) {
    EXPECT_EQ(to_text(AudioError::NoDevice), "no audio device is available");
    EXPECT_EQ(to_text(AudioError::DeviceOpen), "the audio device could not be opened");
    EXPECT_EQ(to_text(AudioError::Unsupported), "audio is not supported on this platform");
    EXPECT_EQ(to_text(AudioError::MalformedAudio), "the audio data is malformed");
}

TEST(AudioPacketEncoding, WritesLittleEndianHeaderAndSamples) {
    struct Case {
        std::string name;
        AudioPacket packet;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"no samples", packet(44100, 1, {}), {0x44, 0xAC, 0x00, 0x00, 0x01, 0x00}},
        {"extremes and sign",
         packet(8000, 2, {0, 1, -1, 32767, -32768}),
         {0x40, 0x1F, 0, 0, 0x02, 0, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}},
        {"wide rate, eight channels",
         packet(0x01020304, 8, {0x1234}),
         {0x04, 0x03, 0x02, 0x01, 0x08, 0x00, 0x34, 0x12}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_audio_packet(c.packet), c.expected) << c.name;
        // Decodes the literal bytes rather than the encoder's output, so a mistake shared by both
        // directions cannot cancel itself out.
        auto back = decode_audio_packet(c.expected);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(*back, c.packet) << c.name;
    }
}

TEST(AudioPacketEncoding, TenMillisecondsOfStereoAt48kHz) {
    const AudioPacket p = packet(48000, 2, ramp(960, -480));
    const auto bytes = encode_audio_packet(p);
    // 6 header bytes and 960 samples of 2 bytes: 6 + 1920 = 1926.
    ASSERT_EQ(bytes.size(), 1926u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6),
              (std::vector<std::uint8_t>{0x80, 0xBB, 0x00, 0x00, 0x02, 0x00}));
    // The first sample, −480, little-endian.
    EXPECT_EQ(bytes[6], 0x20);
    EXPECT_EQ(bytes[7], 0xFE);
    EXPECT_EQ(decode_audio_packet(bytes), p);
}

TEST(AudioPacketDecoding, AcceptsOnlyWellFormedBytes) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool valid;
    };
    // Takes the header by value and pads the copy with 0x11, so a sample made of two padding bytes
    // reads as 0x1111 whichever byte comes first.
    auto with = [](std::vector<std::uint8_t> bytes, std::size_t extra) {
        bytes.resize(bytes.size() + extra, 0x11);
        return bytes;
    };
    // The valid rows mark the edges of the accepted range: 1 to 8 channels, any rate but 0, and an
    // even number of bytes after the header. Channel count 0x0102 has the acceptable low byte 2,
    // so it is refused only if both bytes are read.
    const Case cases[] = {
        {"header only", header(48000, 2), true},
        {"one sample", with(header(48000, 2), 2), true},
        {"odd sample count for the channels", with(header(48000, 2), 6), true},
        {"one channel", header(8000, 1), true},
        {"eight channels", header(8000, 8), true},
        {"rate 1", header(1, 2), true},
        {"empty", {}, false},
        {"5 bytes", {0x80, 0xBB, 0x00, 0x00, 0x02}, false},
        {"7 bytes", with(header(48000, 2), 1), false},
        {"odd length after samples", with(header(48000, 2), 5), false},
        {"rate 0", header(0, 2), false},
        {"channels 0", header(48000, 0), false},
        {"channels 9", header(48000, 9), false},
        {"channels 0x0102", header(48000, 0x0102), false},
    };
    for (const auto& c : cases) {
        auto decoded = decode_audio_packet(c.bytes);
        EXPECT_EQ(decoded.has_value(), c.valid) << c.name;
        if (!decoded) {
            EXPECT_EQ(decoded.error(), AudioError::MalformedAudio) << c.name;
        }
    }
    // A valid header without samples is an empty packet, not an error.
    auto empty = decode_audio_packet(header(48000, 2));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, packet(48000, 2, {}));
    // Three samples in stereo stay three samples: the count is the length's.
    auto odd = decode_audio_packet(with(header(48000, 2), 6));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->samples, (std::vector<std::int16_t>{0x1111, 0x1111, 0x1111}));
}

TEST(SampleFromFloat, ClampsScalesAndTruncatesTowardZero) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // The scale is 32767 in both directions, so -1.0 gives -32767 and -32768 is not produced. 0.5
    // scales to 16383.5 and must give 16383, which tells truncation from rounding; the two 0.99 /
    // 32767 rows check that small values of either sign go to 0.
    const Case cases[] = {
        {0.0f, 0},         {1.0f, 32767},      {1.5f, 32767},       {-1.0f, -32767},
        {-1.5f, -32767},   {0.49999f, 16383},  {-0.49999f, -16383}, {0.5f, 16383},
        {1.0f / 32767, 1}, {0.99f / 32767, 0}, {-0.99f / 32767, 0}, {1e30f, 32767},
        {-1e30f, -32767},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sample_from_float(c.in), c.out) << c.in;
    }
    // Converting NaN to an integer is undefined in C++, so the function has to settle this input
    // itself; infinity just follows the clamp.
    EXPECT_EQ(sample_from_float(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(sample_from_float(std::numeric_limits<float>::infinity()), 32767);
}

// --- queues ------------------------------------------------------------------------------------

TEST(PacketQueue, FullQueueDropsTheOldest) {
    int wakes = 0;
    // The callback stands for the receiver's wake-up. It runs on this thread during push and
    // close, so a plain int is enough for the count.
    PacketQueue queue(3, [&] { ++wakes; });
    for (std::int16_t i = 0; i < 5; ++i) {
        // A push into a full queue still succeeds: packets 3 and 4 push out 0 and 1, which is why
        // two are counted as dropped and 2, 3, 4 remain.
        EXPECT_TRUE(queue.push(packet(48000, 1, {i})));
    }
    EXPECT_EQ(wakes, 5);
    EXPECT_EQ(queue.dropped(), 2u);
    for (std::int16_t expected : {2, 3, 4}) {
        auto p = queue.try_pop();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->samples.front(), expected);
    }
    EXPECT_FALSE(queue.try_pop());
}

TEST(PacketQueue, ClosedQueueRefusesPacketsButHandsOutTheRest) {
    int wakes = 0;
    PacketQueue queue(4, [&] { ++wakes; });
    ASSERT_TRUE(queue.push(packet(48000, 1, {7})));
    queue.close();
    // One wake for the push and one for close, so that a sleeping receiver learns that nothing
    // more will come.
    EXPECT_EQ(wakes, 2);
    EXPECT_FALSE(queue.push(packet(48000, 1, {8})));
    // Finished means closed and empty: with packet 7 still queued the receiver must go on reading,
    // and the state changes once that packet is popped.
    EXPECT_FALSE(queue.finished());
    auto p = queue.pop();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->samples.front(), 7);
    EXPECT_TRUE(queue.finished());
    // Neither wait blocks on a closed, empty queue.
    EXPECT_FALSE(queue.pop());
    // The hour makes a wait that ignores the closed state show up as a hang instead of passing
    // after a short delay.
    EXPECT_FALSE(queue.pop_for(std::chrono::hours(1)));
}

TEST(SampleQueue, KeepsTheNewestSamplesUpToTwoDeviceBuffers) {
    // A 100 ms device buffer at 48 kHz: 4 800 frames; in stereo the limit is 19 200 samples.
    const std::size_t limit = playback_queue_limit(4800, 2);
    // 4800 frames * 2 channels * 2 buffers = 19200 samples.
    ASSERT_EQ(limit, 19200u);
    SampleQueue queue(2, limit);
    // 21 packets of 960 samples: 20 160 samples, 960 beyond the limit.
    for (int i = 0; i < 21; ++i) {
        ASSERT_TRUE(queue.append(packet(48000, 2, ramp(960, static_cast<std::int16_t>(i * 960)))));
        // The limit has to hold after each append, not merely at the end, so trimming belongs to
        // append itself.
        EXPECT_LE(queue.samples(), limit);
    }
    EXPECT_EQ(queue.samples(), 19200u);
    EXPECT_EQ(queue.frames(), 9600u);
    std::vector<std::int16_t> all(queue.samples());
    queue.take(all);
    // The samples that were dropped are 0 to 959, so the rest runs without a gap from 960 to
    // 20159.
    EXPECT_EQ(all, ramp(19200, 960));
    EXPECT_EQ(queue.samples(), 0u);
}

TEST(SampleQueue, DropsPacketsThatWouldBreakFrames) {
    SampleQueue queue(2, 1000);
    struct Case {
        std::string name;
        AudioPacket packet;
        bool accepted;
    };
    // Refused packets carry nines, so any part of them that slipped into the queue would show in
    // the output below. An empty packet with the right channel count is accepted and adds nothing.
    const Case cases[] = {
        {"stereo", packet(48000, 2, {1, 2, 3, 4}), true},
        {"mono into stereo", packet(48000, 1, {9, 9}), false},
        {"three samples in stereo", packet(48000, 2, {9, 9, 9}), false},
        {"six channels", packet(48000, 6, {9, 9, 9, 9, 9, 9}), false},
        {"empty stereo", packet(48000, 2, {}), true},
        {"stereo again", packet(48000, 2, {5, 6}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queue.append(c.packet), c.accepted) << c.name;
    }
    // Left and right stay in place.
    std::vector<std::int16_t> out(4);
    queue.take(out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 3, 4}));
    // A request for one and a half frames takes one.
    std::vector<std::int16_t> partial(3, -1);
    // The -1 filler shows which elements take() leaves alone: three samples hold one whole stereo
    // frame, so the third element stays as it was.
    queue.take(partial);
    EXPECT_EQ(partial, (std::vector<std::int16_t>{5, 6, -1}));
}

TEST(SampleQueue, LimitIsWholeFrames) {
    SampleQueue queue(3, 10);
    // Ten samples are not a multiple of three channels, so the limit is rounded down to 9.
    // Trimming to 10 would start the queue in the middle of a frame and shift the channels.
    EXPECT_EQ(queue.limit(), 9u);
    ASSERT_TRUE(queue.append(packet(48000, 3, ramp(12, 0))));
    std::vector<std::int16_t> out(queue.samples());
    queue.take(out);
    // Twelve samples went into room for nine, so the oldest frame (0, 1, 2) is gone and the rest
    // starts at 3. A single packet larger than the limit is trimmed, not refused.
    EXPECT_EQ(out, ramp(9, 3));
}

// --- silence gate ------------------------------------------------------------------------------

TEST(SilenceGate, SendsTheHangoverOfSilenceThenNothingUntilSound) {
    // 10 ms packets at 48 kHz stereo, 200 ms hang-over: 20 silent packets pass.
    const AudioPacket silent = packet(48000, 2, std::vector<std::int16_t>(960, 0));
    AudioPacket sound = silent;
    // One quiet, negative sample in the middle of the packet, in the second channel (odd index),
    // is enough to count as sound. A check of the first sample, of one channel or of positive
    // values would miss it.
    sound.samples[501] = -3;

    struct Step {
        std::string name;
        const AudioPacket& packet;
        int repeat;
        int passing;
    };
    const Step steps[] = {
        {"silence from the start", silent, 25, 20}, {"sound", sound, 3, 3},
        {"silence after sound", silent, 21, 20},    {"a single sound packet", sound, 1, 1},
        {"silence again", silent, 30, 20},
    };
    // One gate serves all the steps, so each starts from the state the previous one left. After 25
    // silent packets the hang-over is used up, and sound has to renew it in full, even when it is
    // a single packet.
    SilenceGate gate;
    for (const auto& step : steps) {
        int passed = 0;
        for (int i = 0; i < step.repeat; ++i) {
            passed += gate.pass(step.packet) ? 1 : 0;
        }
        EXPECT_EQ(passed, step.passing) << step.name;
    }
}

TEST(SilenceGate, CountsTimeInFramesOfAnySize) {
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t samples_per_packet;
        int passing;
    };
    // A silent packet passes while the silence already let through is shorter than the hang-over,
    // so the last one may overshoot it. With 1000 frames per packet, nine make 9000, still below
    // 9600, and the tenth passes too. By the same rule a packet of 24000 frames passes once.
    const Case cases[] = {
        // 200 ms = 9 600 frames at 48 kHz.
        {"48 kHz stereo, 480 frames", 48000, 2, 960, 20},
        {"48 kHz mono, 1 000 frames", 48000, 1, 1000, 10},
        {"44.1 kHz stereo, 441 frames", 44100, 2, 882, 20},
        {"48 kHz 6 channels, 1 024 frames", 48000, 6, 6144, 10},
        {"a packet longer than the hang-over", 48000, 2, 48000, 1},
    };
    for (const auto& c : cases) {
        SilenceGate gate;
        const AudioPacket silent =
            packet(c.rate, c.channels, std::vector<std::int16_t>(c.samples_per_packet, 0));
        int passed = 0;
        for (int i = 0; i < 100; ++i) {
            passed += gate.pass(silent) ? 1 : 0;
        }
        EXPECT_EQ(passed, c.passing) << c.name;
    }
}

TEST(SilenceGate, EmptyPacketsNeverPass) {
    SilenceGate gate;
    // A fresh gate would let silence through, so this refusal comes from the packet being empty
    // and not from a used-up hang-over.
    EXPECT_FALSE(gate.pass(packet(48000, 2, {})));
    EXPECT_TRUE(is_silent(packet(48000, 2, {})));
    EXPECT_FALSE(is_silent(packet(48000, 2, {0, 1})));
}

// --- capture thread over a scripted source -----------------------------------------------------

// Delivers the packets it is given, one batch per read; a read without a batch waits until one
// comes or the source is interrupted. A batch of nothing makes the read fail.
class ScriptedSource final : public platform::LoopbackSource {
  public:
    // Shared by the test and the source, which the capture thread uses, so the fields are guarded
    // by the mutex. It outlives the source, which lets a test look at `destroyed` after the source
    // has gone.
    struct Script {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::optional<std::vector<AudioPacket>>> batches;
        bool interrupted = false;
        bool destroyed = false;
    };

    explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~ScriptedSource() override {
        std::lock_guard lock(script_->mutex);
        script_->destroyed = true;
        script_->changed.notify_all();
    }

    // Batches come before interruption: a source that has been interrupted still hands out what is
    // queued and returns empty-handed only when nothing is left. The result is false for a
    // scripted failure and true otherwise.
    bool read(const std::function<void(AudioPacket&&)>& deliver) override {
        std::optional<std::vector<AudioPacket>> batch;
        {
            std::unique_lock lock(script_->mutex);
            script_->changed.wait(
                lock, [&] { return script_->interrupted || !script_->batches.empty(); });
            if (script_->batches.empty()) {
                // Being interrupted is not a device failure, so the read reports success without
                // having delivered anything.
                return true;
            }
            // The batch is moved out so that the mutex is free while `deliver` runs; otherwise
            // add_batch and interrupt would have to wait for the whole delivery.
            batch = std::move(script_->batches.front());
            script_->batches.pop_front();
        }
        if (!batch) {
            return false;
        }
        for (auto& p : *batch) {
            deliver(std::move(p));
        }
        return true;
    }

    void interrupt() override {
        std::lock_guard lock(script_->mutex);
        // The flag stays set, so an interrupt that arrives between two reads is not lost: the next
        // read with no batch returns at once.
        script_->interrupted = true;
        script_->changed.notify_all();
    }

  private:
    std::shared_ptr<Script> script_;
};

platform::LoopbackOpener scripted(std::shared_ptr<ScriptedSource::Script> script) {
    // The return type is spelled out because the lambda returns a unique_ptr to the derived class,
    // which must be converted to the base pointer inside std::expected. The captured copy keeps
    // the script alive.
    return [script]() -> std::expected<std::unique_ptr<platform::LoopbackSource>, AudioError> {
        return std::make_unique<ScriptedSource>(script);
    };
}

// std::nullopt queues a failing read, while an empty vector would be a successful read that
// delivers nothing.
void add_batch(ScriptedSource::Script& script, std::optional<std::vector<AudioPacket>> batch) {
    std::lock_guard lock(script.mutex);
    script.batches.push_back(std::move(batch));
    script.changed.notify_all();
}

TEST(AudioCaptureThread, ReportsAnOpeningFailureAndLogsItOnce) {
    for (const AudioError error :
         {AudioError::NoDevice, AudioError::DeviceOpen, AudioError::Unsupported}) {
        test::LogCapture log;
        // The opener's error must come back as the result of the start call itself, so the test
        // needs no waiting before it looks at the error and the log.
        auto capture = start_audio_capture_from([error] {
            return std::expected<std::unique_ptr<platform::LoopbackSource>, AudioError>(
                std::unexpected(error));
        });
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error(), error);
        EXPECT_EQ(log.count("audio capture could not start"), 1u) << log.text();
        EXPECT_TRUE(log.contains("warning audio capture could not start error=\"" +
                                 std::string(to_text(error)) + "\""))
            << log.text();
    }
}

TEST(AudioCaptureThread, DeliversSoundHoldsBackLongSilenceAndWakesTheReceiver) {
    auto script = std::make_shared<ScriptedSource::Script>();
    // Atomic because the capture thread rings while the test reads the count.
    std::atomic<int> wakes{0};
    auto capture = start_audio_capture_from(scripted(script), [&] { ++wakes; });
    ASSERT_TRUE(capture);

    // One second of silence (100 packets of 10 ms), then a packet of sound.
    std::vector<AudioPacket> batch(100, packet(48000, 2, std::vector<std::int16_t>(960, 0)));
    batch.push_back(packet(48000, 2, ramp(960, 1)));
    // All 101 packets arrive in one read. Just 21 get past the gate, which fits the capture queue
    // even if the receiver is slow; the next test shows that it holds 32.
    add_batch(*script, batch);

    std::vector<AudioPacket> received;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (received.size() < 21 && std::chrono::steady_clock::now() < deadline) {
        // The short timeout brings the loop back to its deadline check, so a missing packet fails
        // the test instead of blocking it.
        if (auto p = capture->receive_for(100ms)) {
            received.push_back(std::move(*p));
        }
    }
    // The hang-over (200 ms) of silence, then the sound: the other 80 silent packets stayed home.
    ASSERT_EQ(received.size(), 21u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_TRUE(is_silent(received[i])) << i;
    }
    EXPECT_EQ(received.back(), packet(48000, 2, ramp(960, 1)));
    EXPECT_FALSE(capture->try_receive());
    // One wake-up for each packet (rung right after the packet was queued).
    const auto woken = std::chrono::steady_clock::now() + patience;
    // A packet can be received before its wake-up has been rung, so having all 21 packets does not
    // yet mean 21 wake-ups.
    while (wakes.load() < 21 && std::chrono::steady_clock::now() < woken) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(wakes.load(), 21);
    EXPECT_FALSE(capture->ended());
}

TEST(AudioCaptureThread, AStalledReceiverLosesTheOldestPackets) {
    auto script = std::make_shared<ScriptedSource::Script>();
    std::atomic<int> wakes{0};
    auto capture = start_audio_capture_from(scripted(script), [&] { ++wakes; });
    ASSERT_TRUE(capture);
    std::vector<AudioPacket> batch;
    // Counting starts at 1 because a packet of zeros would be silence, and the gate's rules would
    // then apply to it.
    for (std::int16_t i = 1; i <= 50; ++i) {
        batch.push_back(packet(48000, 2, {i, i}));
    }
    add_batch(*script, batch);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Nothing is received until all 50 packets have been queued: taking one earlier would make
    // room and change how many are dropped.
    while (wakes.load() < 50 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(wakes.load(), 50);
    EXPECT_EQ(capture->dropped(), 50u - capture_queue_capacity);
    // 50 packets into 32 places lose the oldest 18, so the first one left is number 19.
    for (std::int16_t i = 19; i <= 50; ++i) {
        auto p = capture->try_receive();
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(p->samples.front(), i);
    }
    EXPECT_FALSE(capture->try_receive());
}

TEST(AudioCaptureThread, DroppingTheReceiverStopsAWaitingRead) {
    auto script = std::make_shared<ScriptedSource::Script>();
    {
        auto capture = start_audio_capture_from(scripted(script));
        ASSERT_TRUE(capture);
        // The source has nothing: the thread waits in read until it is interrupted.
    }
    // The flags are checked without any wait, so destroying the capture must have interrupted the
    // read and waited until the thread let go of the source.
    std::lock_guard lock(script->mutex);
    EXPECT_TRUE(script->interrupted);
    EXPECT_TRUE(script->destroyed);
}

TEST(AudioCaptureThread, AFailingDeviceEndsTheCapture) {
    auto script = std::make_shared<ScriptedSource::Script>();
    std::atomic<int> wakes{0};
    auto capture = start_audio_capture_from(scripted(script), [&] { ++wakes; });
    ASSERT_TRUE(capture);
    add_batch(*script, std::vector<AudioPacket>{packet(48000, 2, {5, 5})});
    add_batch(*script, std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The second wake-up announces the end. Without it, a receiver that sleeps between wake-ups
    // would not notice that the device had failed.
    while (wakes.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // The packet before the failure is still handed out; then the capture has ended.
    EXPECT_FALSE(capture->ended());
    EXPECT_EQ(capture->try_receive(), packet(48000, 2, {5, 5}));
    EXPECT_TRUE(capture->ended());
    // Once ended, even a wait of an hour has to return immediately with nothing.
    EXPECT_FALSE(capture->receive_for(std::chrono::hours(1)));
}

// --- playback thread over a scripted sink ------------------------------------------------------

// A device with a fixed buffer that takes nothing until the test opens it, then as much as is
// written; it records every write and every format it was opened with.
struct SinkLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> opened;
    std::vector<std::int16_t> written;
    // How many times free_frames was asked while `counting`.
    int asked = 0;
    bool counting = false;
    std::uint32_t room = 0;
    bool fail = false;

    // The predicate runs with the mutex held, so it reads the fields directly and must not lock
    // again. The result is false if the condition is still unmet when `patience` runs out.
    template <typename Predicate>
    bool wait(Predicate done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return done(); });
    }
};

class ScriptedSink final : public platform::PlaybackSink {
  public:
    ScriptedSink(std::shared_ptr<SinkLog> log, std::uint32_t buffer_frames)
        : log_(std::move(log)), buffer_frames_(buffer_frames) {}

    std::uint32_t buffer_frames() const override { return buffer_frames_; }

    // Each call notifies, which is how a test waiting for `asked` gets to look again. An empty
    // result plays the failing device; a room of 0 is a working device that is full.
    std::optional<std::uint32_t> free_frames() override {
        std::lock_guard lock(log_->mutex);
        if (log_->counting) {
            ++log_->asked;
        }
        log_->changed.notify_all();
        if (log_->fail) {
            return std::nullopt;
        }
        return log_->room;
    }

    // Writing does not use up `room`, so once a test has opened the device it keeps taking data.
    bool write(std::span<const std::int16_t> samples) override {
        std::lock_guard lock(log_->mutex);
        log_->written.insert(log_->written.end(), samples.begin(), samples.end());
        log_->changed.notify_all();
        return true;
    }

  private:
    std::shared_ptr<SinkLog> log_;
    std::uint32_t buffer_frames_;
};

// The format is recorded when the opener is called, so `opened` shows how often and with what the
// playback thread asked for a device.
platform::PlaybackOpener scripted_sink(std::shared_ptr<SinkLog> log, std::uint32_t buffer_frames) {
    return [log, buffer_frames](std::uint32_t rate, std::uint16_t channels)
               -> std::expected<std::unique_ptr<platform::PlaybackSink>, AudioError> {
        {
            std::lock_guard lock(log->mutex);
            log->opened.emplace_back(rate, channels);
        }
        return std::make_unique<ScriptedSink>(log, buffer_frames);
    };
}

TEST(AudioPlaybackThread, OpensAtTheFirstPacketsFormatAndDropsOtherChannelCounts) {
    auto log = std::make_shared<SinkLog>();
    // Set before the thread exists, so no lock is needed yet. The room is far more than the test
    // writes, so nothing is held back.
    log->room = 1 << 20;
    auto playback = start_audio_playback_to(scripted_sink(log, 4800));
    EXPECT_TRUE(playback.send(packet(44100, 2, {1, 2, 3, 4})));
    // send() reports that the packet was queued, not that it will be played, so it returns true
    // even for the two packets that are thrown away later.
    EXPECT_TRUE(playback.send(packet(44100, 1, {90, 91})));      // mono into stereo
    EXPECT_TRUE(playback.send(packet(44100, 2, {92, 93, 94})));  // half a frame too many
    EXPECT_TRUE(playback.send(packet(44100, 2, {5, 6})));
    // The last packet sent is a good one and packets are handled in order, so once its samples are
    // written the two bad ones have been dealt with.
    ASSERT_TRUE(log->wait([&] { return log->written.size() >= 6; }));
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->written, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(log->opened.size(), 1u);
    EXPECT_EQ(log->opened[0], (std::pair<std::uint32_t, std::uint16_t>{44100, 2}));
}

TEST(AudioPlaybackThread, ABackedUpQueueKeepsTheNewestTwoBuffers) {
    auto log = std::make_shared<SinkLog>();
    auto playback = start_audio_playback_to(scripted_sink(log, 4800));
    // The device takes nothing while 40 packets of 10 ms arrive (38 400 samples).
    for (int i = 0; i < 40; ++i) {
        // The samples run from -19200 to 19199 over the 40 packets, so the newest 19200 are the
        // ones that start at 0.
        ASSERT_TRUE(
            playback.send(packet(48000, 2, ramp(960, static_cast<std::int16_t>(i * 960 - 19200)))));
    }
    {
        // Two questions asked after every packet was sent: the second one came after the thread
        // had taken all of them into its queue.
        std::lock_guard lock(log->mutex);
        log->counting = true;
    }
    ASSERT_TRUE(log->wait([&] { return log->asked >= 2; }));
    {
        std::lock_guard lock(log->mutex);
        // Nothing is signalled here; the playback thread finds the room the next time it asks for
        // free frames.
        log->room = 1 << 20;
    }
    ASSERT_TRUE(log->wait([&] { return log->written.size() >= 19200; }));
    std::lock_guard lock(log->mutex);
    // Exactly the newest 19 200 samples, in order.
    EXPECT_EQ(log->written, ramp(19200, 0));
}

TEST(AudioPlaybackThread, SendingFailsOnceTheDeviceIsGone) {
    struct Case {
        std::string name;
        bool open_fails;
    };
    for (const Case& c : {Case{"device does not open", true}, Case{"device fails later", false}}) {
        test::LogCapture capture_log;
        auto log = std::make_shared<SinkLog>();
        // In the second case the sink opens and then fails at the first question about free
        // frames. In the first case the opener is replaced below, so this flag has no effect.
        log->fail = true;
        platform::PlaybackOpener open = scripted_sink(log, 4800);
        if (c.open_fails) {
            open = [](std::uint32_t, std::uint16_t)
                -> std::expected<std::unique_ptr<platform::PlaybackSink>, AudioError> {
                return std::unexpected(AudioError::NoDevice);
            };
        }
        auto playback = start_audio_playback_to(open);
        bool accepted = true;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // The first sends may still succeed, because the thread finds out about the device after a
        // packet has been queued. The loop therefore repeats until one is refused.
        while (accepted && std::chrono::steady_clock::now() < deadline) {
            accepted = playback.send(packet(48000, 2, {1, 1}));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(accepted) << c.name;
        if (c.open_fails) {
            EXPECT_TRUE(capture_log.contains(
                "warning audio playback could not start error=\"no audio device is available\""))
                << capture_log.text();
        } else {
            EXPECT_EQ(capture_log.count("audio playback failed"), 1u) << capture_log.text();
        }
    }
}

TEST(AudioPlaybackThread, DroppingTheSenderBeforeAnyPacketOpensNothing) {
    auto log = std::make_shared<SinkLog>();
    { auto playback = start_audio_playback_to(scripted_sink(log, 4800)); }
    std::lock_guard lock(log->mutex);
    // The device is opened for the format of the first packet, so a sender dropped before sending
    // must end the thread without the opener being called.
    EXPECT_TRUE(log->opened.empty());
}

}  // namespace
}  // namespace varnik::audio
