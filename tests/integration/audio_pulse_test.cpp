// Sound capture and playback against a real PulseAudio server started by the test, with a null
// sink: pacat plays a tone that our capture must hear, our playback plays a tone that parec
// must record, and without a server both report their error instead of failing otherwise.
//
// The tone is stereo with a different pitch on each side (440 Hz left, 660 Hz right), so that
// swapped or shifted channels show up as wrong frequencies.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "audio/silence_gate.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_analysis.hpp"

namespace varnik::audio {
namespace {

using namespace std::chrono_literals;
using varnik::testing::find_program;
using varnik::testing::frequency;
using varnik::testing::longest_sound;
using varnik::testing::outline;
using varnik::testing::peak;
using varnik::testing::read_samples;
using varnik::testing::Process;
using varnik::testing::PulseClient;
using varnik::testing::PulseServer;
using varnik::testing::read_text;
using varnik::testing::TempDir;

constexpr std::uint32_t rate = 48000;
constexpr double left_hz = 440;
constexpr double right_hz = 660;
// A bound for waiting on the server and the threads; reaching it is a failure, never a pause.
constexpr auto patience = 20s;

class PulseAudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"pulseaudio", "pacat", "parec", "pactl", "sox"}) {
            if (!find_program(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        auto server = PulseServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        client_.emplace(server_->address(), server_->folder());
    }

    // One second of the two-pitch tone at half scale, 48 kHz stereo s16le, made by sox.
    std::filesystem::path make_tone() {
        const auto file = work_.path() / "tone.raw";
        const int status =
            testing::run_program({"sox",         "-n",    "-r", "48000",          "-c",  "2",
                                  "-b",          "16",    "-e", "signed-integer", "-t",  "raw",
                                  file.string(), "synth", "1",  "sine",           "440", "sine",
                                  "660",         "vol",   "0.5"},
                                 work_.path() / "sox.log");
        EXPECT_EQ(status, 0) << read_text(work_.path() / "sox.log");
        return file;
    }

    // Whether the server has a playback stream on its sink (asked with pactl).
    bool plays_a_stream() {
        const auto listing = work_.path() / "sink-inputs.txt";
        std::filesystem::remove(listing);
        const int status = testing::run_program(
            {"pactl", "--server=" + server_->address(), "list", "short", "sink-inputs"}, listing);
        return status == 0 && !read_text(listing).empty();
    }

    std::unique_ptr<PulseServer> server_;
    std::optional<PulseClient> client_;
    TempDir work_;
};

TEST_F(PulseAudioTest, CaptureHearsWhatTheSinkPlays) {
    std::atomic<int> wakes{0};
    auto capture = start_audio_capture([&] { ++wakes; });
    ASSERT_TRUE(capture) << to_text(capture.error());

    const auto tone = make_tone();
    auto pacat = Process::start(
        {find_program("pacat")->string(), "--server=" + server_->address(), "--device=vt", "--raw",
         "--format=s16le", "--rate=48000", "--channels=2", tone.string()},
        work_.path() / "pacat.log");
    ASSERT_TRUE(pacat) << pacat.error();

    // Everything captured until half a second of sound has come, in order.
    std::vector<std::int16_t> sound;
    std::size_t silent_packets = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (sound.size() < rate && std::chrono::steady_clock::now() < deadline) {
        auto packet = capture->receive_for(100ms);
        if (!packet) {
            continue;
        }
        ASSERT_EQ(packet->sample_rate, rate);
        ASSERT_EQ(packet->channels, 2);
        ASSERT_EQ(packet->samples.size(), 960u);
        if (is_silent(*packet)) {
            ++silent_packets;
            // Silence inside the tone would split it; only silence before it is expected.
            ASSERT_TRUE(sound.empty()) << "silence after " << sound.size() << " samples";
            continue;
        }
        sound.insert(sound.end(), packet->samples.begin(), packet->samples.end());
    }
    ASSERT_GE(sound.size(), std::size_t{rate}) << read_text(work_.path() / "pacat.log");
    // The silence of the idle sink before the tone: at most the 200 ms hang-over of it.
    EXPECT_LE(silent_packets, 20u);
    EXPECT_NEAR(frequency(sound, 0), left_hz, 10);
    EXPECT_NEAR(frequency(sound, 1), right_hz, 10);
    // sox's half scale, within what the server's mixing may change.
    EXPECT_NEAR(peak(sound), 16384, 1000);
    EXPECT_GT(wakes.load(), 0);
    EXPECT_EQ(pacat->wait_for(patience), 0) << read_text(work_.path() / "pacat.log");
}

TEST_F(PulseAudioTest, AnIdleSinkSendsOnlyTheHangover) {
    auto capture = start_audio_capture();
    ASSERT_TRUE(capture) << to_text(capture.error());
    // The monitor delivers silence without end; the gate lets 200 ms of it through (20 packets
    // of 10 ms) and no more, however long we listen.
    std::size_t packets = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (packets < 20 && std::chrono::steady_clock::now() < deadline) {
        if (auto packet = capture->receive_for(100ms)) {
            EXPECT_TRUE(is_silent(*packet));
            ++packets;
        }
    }
    ASSERT_EQ(packets, 20u);
    // Another half second of the server's silence, and nothing more arrives.
    EXPECT_FALSE(capture->receive_for(500ms));
    EXPECT_FALSE(capture->ended());
}

TEST_F(PulseAudioTest, PlaybackIsHeardOnTheSinkMonitor) {
    const auto recording = work_.path() / "recording.raw";
    // A low recording latency keeps the null sink from rendering far ahead of time before our
    // stream joins (it cannot take back what it rendered, so our first samples would wait
    // behind it).
    auto parec = Process::start(
        {find_program("parec")->string(), "--server=" + server_->address(), "--device=vt.monitor",
         "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20"},
        recording);
    ASSERT_TRUE(parec) << parec.error();
    // The monitor's silence flowing into the file shows that parec records.
    const auto recording_started = std::chrono::steady_clock::now() + patience;
    // (The file appears once the child has started.)
    const auto recorded = [&] {
        std::error_code missing;
        const auto size = std::filesystem::file_size(recording, missing);
        return missing ? 0 : size;
    };
    while (recorded() == 0 && std::chrono::steady_clock::now() < recording_started) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(recorded(), 0u);

    const auto tone = read_samples(make_tone());
    ASSERT_EQ(tone.size(), std::size_t{2 * rate});
    {
        auto playback = start_audio_playback();
        // Real-time pace, 10 ms packets, 50 ms ahead so that the device never runs dry.
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i * 960 < tone.size(); ++i) {
            std::this_thread::sleep_until(start + i * 10ms - 50ms);
            AudioPacket packet;
            packet.sample_rate = rate;
            packet.channels = 2;
            packet.samples.assign(tone.begin() + static_cast<std::ptrdiff_t>(i * 960),
                                  tone.begin() + static_cast<std::ptrdiff_t>(i * 960 + 960));
            ASSERT_TRUE(playback.send(std::move(packet))) << i;
        }
        // Until the monitor has carried most of the tone.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (longest_sound(read_samples(recording)).size() < tone.size() * 3 / 4 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
    }
    parec->stop(SIGTERM);
    const auto sound = longest_sound(read_samples(recording));
    ASSERT_GE(sound.size(), tone.size() * 3 / 4) << outline(read_samples(recording));
    EXPECT_NEAR(frequency(sound, 0), left_hz, 10);
    EXPECT_NEAR(frequency(sound, 1), right_hz, 10);
    EXPECT_NEAR(peak(sound), peak(tone), 1000);
}

TEST_F(PulseAudioTest, CaptureEndsWhenTheServerGoes) {
    auto capture = start_audio_capture();
    ASSERT_TRUE(capture) << to_text(capture.error());
    server_->stop();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!capture->ended() && std::chrono::steady_clock::now() < deadline) {
        capture->receive_for(100ms);
    }
    EXPECT_TRUE(capture->ended());
}

TEST_F(PulseAudioTest, PlaybackEndsWhenTheServerGoes) {
    test::LogCapture log;
    auto playback = start_audio_playback();
    const AudioPacket hum{std::vector<std::int16_t>(960, 100), rate, 2};
    // Sending works while the stream opens and plays (a packet every 10 ms keeps it fed)...
    const auto opened = std::chrono::steady_clock::now() + patience;
    while (!plays_a_stream() && std::chrono::steady_clock::now() < opened) {
        ASSERT_TRUE(playback.send(hum)) << log.text();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(plays_a_stream()) << log.text();
    // ...and fails once the server has gone and the thread has noticed.
    server_->stop();
    bool accepted = true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (accepted && std::chrono::steady_clock::now() < deadline) {
        accepted = playback.send(hum);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(accepted);
    EXPECT_EQ(log.count("audio playback failed"), 1u) << log.text();
    EXPECT_EQ(log.count("audio playback could not start"), 0u) << log.text();
}

// No server at all: the clients point at a socket that does not exist (never at the user's).
TEST(PulseAudioAbsent, CaptureAndPlaybackReportNoDevice) {
    TempDir folder;
    PulseClient client("unix:" + (folder.path() / "missing").string(), folder.path());
    test::LogCapture log;

    auto capture = start_audio_capture();
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), AudioError::NoDevice);
    EXPECT_EQ(log.count("audio capture could not start"), 1u) << log.text();
    EXPECT_TRUE(log.contains(
        "warning audio capture could not start error=\"no audio device is available\""))
        << log.text();

    auto playback = start_audio_playback();
    // The first packet makes the thread open the device; it fails, and sending then fails.
    bool accepted = true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (accepted && std::chrono::steady_clock::now() < deadline) {
        accepted = playback.send(AudioPacket{std::vector<std::int16_t>(960, 1), rate, 2});
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(accepted);
    EXPECT_EQ(log.count("audio playback could not start"), 1u) << log.text();
    EXPECT_TRUE(log.contains(
        "warning audio playback could not start error=\"no audio device is available\""))
        << log.text();
}

}  // namespace
}  // namespace varnik::audio
