// WASAPI under Wine's audio driver: the default playback device opened for rendering and for
// loopback capture, or the documented error when Wine offers no device.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/audio.hpp"
#include "audio/audio_device.hpp"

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
        const auto value = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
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
        RecordProperty("playback", std::string(to_text(sink.error())));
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

}  // namespace
}  // namespace varnik::audio
