// WASAPI under Wine's audio driver: the default playback device opened for rendering and for
// loopback capture, or the documented error when Wine offers no device.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "audio/audio_device.hpp"
#include "support/unix_helper.hpp"

namespace varnik::audio {
namespace {

using namespace std::chrono_literals;

// A 440 Hz tone of `frames` stereo frames at 48 kHz.
AudioPacket tone(std::size_t frames, std::size_t start) {
    AudioPacket packet;
    packet.sample_rate = 48000;
    packet.channels = 2;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(start + i) / 48000.0;
        const auto value =
            static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
        packet.samples.push_back(value);
        packet.samples.push_back(value);
    }
    return packet;
}

// The failures the back-end documents for a missing or unusable device.
bool documented_device_error(AudioError error) {
    return error == AudioError::NoDevice || error == AudioError::DeviceOpen;
}

TEST(Sound, PlaybackOpensOrReportsTheDocumentedError) {
    auto sink = platform::open_playback(48000, 2);
    if (!sink) {
        EXPECT_TRUE(documented_device_error(sink.error())) << to_text(sink.error());
        std::printf("playback reported: %s\n", std::string(to_text(sink.error())).c_str());
        return;
    }
    const std::uint32_t buffer = (*sink)->buffer_frames();
    // 100 ms asked for; the engine may round up.
    EXPECT_GE(buffer, 4800u);
    const auto free = (*sink)->free_frames();
    ASSERT_TRUE(free.has_value());
    EXPECT_LE(*free, buffer);
    const auto packet = tone(std::min<std::uint32_t>(*free, 480), 0);
    EXPECT_TRUE((*sink)->write(packet.samples));
    const auto after = (*sink)->free_frames();
    ASSERT_TRUE(after.has_value());
    EXPECT_LE(*after, buffer);
}

TEST(Sound, LoopbackOpensOrReportsTheDocumentedError) {
    auto source = platform::open_loopback();
    if (!source) {
        EXPECT_TRUE(documented_device_error(source.error())) << to_text(source.error());
        std::printf("loopback reported: %s\n", std::string(to_text(source.error())).c_str());
        return;
    }
    std::vector<AudioPacket> packets;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE((*source)->read([&](AudioPacket&& p) { packets.push_back(std::move(p)); }));
    }
    for (const auto& p : packets) {
        EXPECT_GT(p.sample_rate, 0u);
        EXPECT_GE(p.channels, 1);
        EXPECT_EQ(p.samples.size() % p.channels, 0u);
    }
}

TEST(Sound, CaptureHearsWhatPlaybackPlays) {
    auto capture = start_audio_capture();
    if (!capture) {
        EXPECT_TRUE(documented_device_error(capture.error())) << to_text(capture.error());
        GTEST_SKIP() << "no loopback device: " << to_text(capture.error());
    }
    auto playback = start_audio_playback();
    // Two seconds of tone, sent ahead of time in 10 ms packets; the thread plays them in turn.
    std::size_t loud = 0;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (loud < 4800 && std::chrono::steady_clock::now() < deadline) {
        if (sent < 200) {
            ASSERT_TRUE(playback.send(tone(480, sent * 480)));
            ++sent;
        }
        if (auto packet = capture->receive_for(10ms)) {
            for (const auto sample : packet->samples) {
                loud += std::abs(sample) > 1000 ? 1 : 0;
            }
        }
    }
    EXPECT_GE(loud, 4800u) << "the tone did not come back through the loopback";
}

// The tone played through the playback thread reaches the sound server Wine plays on: parec
// records the monitor of run_under_wine.sh's null sink while the tone plays.
TEST(Sound, PlaybackReachesTheSoundServer) {
    const auto scratch = windows_testing::unix_scratch();
    const char* server = std::getenv("PULSE_SERVER");
    if (!scratch || server == nullptr) {
        GTEST_SKIP() << "not started by run_under_wine.sh with a PulseAudio server";
    }
    if (auto sink = platform::open_playback(48000, 2); !sink) {
        EXPECT_TRUE(documented_device_error(sink.error())) << to_text(sink.error());
        GTEST_SKIP() << "no playback device: " << to_text(sink.error());
    }
    const std::string out = scratch->unix_path + "/recorded";
    ASSERT_TRUE(windows_testing::start_unix_shell(
        "timeout 4 parec --device=wine.monitor --raw --format=s16le --rate=48000 --channels=2 "
        "--latency-msec=20 > '" +
        out + ".part' 2>'" + out + ".log'; mv '" + out + ".part' '" + out + "'"));
    // Let the recorder connect, then play three seconds of tone in 10 ms packets at their pace.
    ::Sleep(500);
    auto playback = start_audio_playback();
    for (std::size_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(playback.send(tone(480, i * 480)));
        ::Sleep(10);
    }
    const auto recorded = windows_testing::wait_for_file(scratch->windows / "recorded", 15s);
    ASSERT_TRUE(recorded.has_value()) << "parec wrote nothing";
    std::size_t loud = 0;
    for (std::size_t i = 0; i + 1 < recorded->size(); i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, recorded->data() + i, sizeof sample);
        loud += std::abs(sample) > 2000 ? 1 : 0;
    }
    // At least half a second of the tone (both channels) above a quarter of its amplitude.
    EXPECT_GE(loud, 48000u) << "recorded " << recorded->size() << " bytes";
}

}  // namespace
}  // namespace varnik::audio
