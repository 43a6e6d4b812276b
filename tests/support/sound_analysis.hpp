#pragma once

// Looking at recorded sound in tests: raw 16-bit little-endian interleaved stereo at 48 kHz, as
// parec writes it and sox makes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace varnik::testing {

inline constexpr std::uint32_t sound_rate = 48000;
// Samples of 10 ms of stereo.
inline constexpr std::size_t sound_block = 960;

inline std::vector<std::int16_t> read_samples(const std::filesystem::path& file,
                                              std::size_t from_byte = 0) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from_byte));
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    }
    return samples;
}

// The frequency of one channel of interleaved stereo, from its upward zero crossings.
inline double frequency(const std::vector<std::int16_t>& stereo, int channel) {
    const std::size_t frames = stereo.size() / 2;
    int upward = 0;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 1; i < frames; ++i) {
        if (stereo[2 * (i - 1) + channel] < 0 && stereo[2 * i + channel] >= 0) {
            if (!first) {
                first = i;
            } else {
                ++upward;
            }
            last = i;
        }
    }
    if (!first || upward == 0) {
        return 0;
    }
    return upward * double{sound_rate} / static_cast<double>(last - *first);
}

inline std::int16_t peak(const std::vector<std::int16_t>& samples) {
    int highest = 0;
    for (const auto s : samples) {
        highest = std::max(highest, std::abs(int{s}));
    }
    return static_cast<std::int16_t>(highest);
}

inline bool block_is_silent(const std::vector<std::int16_t>& stereo, std::size_t at) {
    return std::all_of(stereo.begin() + static_cast<std::ptrdiff_t>(at),
                       stereo.begin() + static_cast<std::ptrdiff_t>(at + sound_block),
                       [](std::int16_t s) { return s == 0; });
}

// The longest stretch of whole frames in which no 10 ms is entirely silent: the tone without the
// silence around it.
inline std::vector<std::int16_t> longest_sound(const std::vector<std::int16_t>& stereo) {
    std::size_t best_start = 0, best_length = 0, start = 0, length = 0;
    for (std::size_t at = 0; at + sound_block <= stereo.size(); at += sound_block) {
        if (block_is_silent(stereo, at)) {
            length = 0;
            continue;
        }
        if (length == 0) {
            start = at;
        }
        length += sound_block;
        if (length > best_length) {
            best_start = start;
            best_length = length;
        }
    }
    return {stereo.begin() + static_cast<std::ptrdiff_t>(best_start),
            stereo.begin() + static_cast<std::ptrdiff_t>(best_start + best_length)};
}

// The recording as runs of sound and silence in 10 ms blocks ("+12 -3 +40"), for failure messages.
inline std::string outline(const std::vector<std::int16_t>& stereo) {
    std::string text;
    int run = 0;
    bool run_silent = false;
    for (std::size_t at = 0; at + sound_block <= stereo.size(); at += sound_block) {
        const bool silent = block_is_silent(stereo, at);
        if (run > 0 && silent != run_silent) {
            text += (run_silent ? " -" : " +") + std::to_string(run);
            run = 0;
        }
        run_silent = silent;
        ++run;
    }
    if (run > 0) {
        text += (run_silent ? " -" : " +") + std::to_string(run);
    }
    return text;
}

}  // namespace varnik::testing
