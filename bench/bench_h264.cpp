// The host's H.264 step at 1920×1080 (our BGRA → NV12 conversion plus libx264 through libavcodec,
// as H264Encoder runs it) in frames per second, beside the x264 command-line tool encoding the
// same NV12 frames with the same settings (preset veryfast, zerolatency, Main profile, no
// B-frames, no look-ahead, constant 8 Mbit/s, key picture every 60 frames, no scene cuts).
// The tool's figure is its own "encoded N frames, F fps" line, so file reading is outside it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/h264.hpp"
#include "media/pixel.hpp"

namespace {

using namespace varnik::media;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr std::uint32_t fps = 30;
constexpr std::uint32_t bitrate = 8'000'000;
constexpr std::uint32_t frame_count = 120;

// A desktop with a window moving across a gradient wallpaper, one position per frame.
const std::vector<std::vector<std::uint8_t>>& frames() {
    static const auto all = [] {
        std::vector<std::vector<std::uint8_t>> out;
        for (std::uint32_t t = 0; t < frame_count; ++t) {
            std::vector<std::uint8_t> f(std::size_t{width} * height * 4);
            const std::uint32_t wx = 100 + t * 8;
            for (std::uint32_t y = 0; y < height; ++y) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    std::uint8_t* p = &f[(std::size_t{y} * width + x) * 4];
                    const bool window = x >= wx && x < wx + 800 && y >= 200 && y < 700;
                    const bool glyph = window && y > 240 && (y / 4) % 5 != 0 && (x / 3) % 4 != 0 &&
                                       ((x * 7 + y * 13) / 29) % 3 != 0;
                    p[0] = glyph    ? 20
                           : window ? 245
                                    : static_cast<std::uint8_t>(120 + x * 100 / width);
                    p[1] = glyph    ? 20
                           : window ? 245
                                    : static_cast<std::uint8_t>(60 + y * 80 / height);
                    p[2] = glyph ? 20 : window ? 245 : static_cast<std::uint8_t>(30 + (x + y) / 80);
                    p[3] = 255;
                }
            }
            out.push_back(std::move(f));
        }
        return out;
    }();
    return all;
}

void BM_HostStepH264(benchmark::State& state) {
    auto encoder = H264Encoder::create(width, height, fps, bitrate);
    if (!encoder) {
        state.SkipWithError(to_text(encoder.error()).c_str());
        return;
    }
    state.SetLabel(encoder->implementation());
    // The frames are made, and the encoder has taken its first picture, before the clock runs:
    // making 120 frames of 8 MB took longer than the whole measured time on a loaded machine.
    if (auto first = encoder->encode(frames().front(), false); !first) {
        state.SkipWithError(to_text(first.error()).c_str());
        return;
    }
    std::size_t i = 1;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto packets = encoder->encode(frames()[i++ % frame_count], false);
        if (!packets) {
            state.SkipWithError(to_text(packets.error()).c_str());
            return;
        }
        for (const auto& p : *packets) {
            bytes += p.data.size();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kbit_per_frame"] =
        static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HostStepH264)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// Runs the x264 tool over the same frames converted by our bgra_to_nv12 and reports its fps.
void BM_X264Tool(benchmark::State& state) {
    if (std::system("command -v x264 >/dev/null 2>&1") != 0) {
        state.SkipWithError("x264 is not installed");
        return;
    }
    const std::string dir = "/tmp/bench_h264_" + std::to_string(::getpid());
    const std::string input = dir + ".nv12";
    const std::string log = dir + ".log";
    {
        std::ofstream out(input, std::ios::binary);
        std::vector<std::uint8_t> nv12;
        for (const auto& f : frames()) {
            bgra_to_nv12(f, width, height, nv12);
            out.write(reinterpret_cast<const char*>(nv12.data()),
                      static_cast<std::streamsize>(nv12.size()));
        }
    }
    const std::string command =
        "x264 --preset veryfast --tune zerolatency --profile main --bframes 0 --rc-lookahead 0 "
        "--keyint 60 --scenecut 0 --bitrate 8000 --vbv-maxrate 8000 --vbv-bufsize 8000 "
        "--input-csp nv12 --input-res 1920x1080 --fps 30 --no-progress -o /dev/null " +
        input + " 2>" + log;
    double fps_sum = 0;
    for (auto _ : state) {
        // Five passes over the 120 frames per iteration, so each run lasts a few seconds.
        std::string repeated = "for i in 1 2 3 4 5; do " + command +
                               " && grep -o 'encoded [0-9]* frames, [0-9.]* fps' " + log +
                               "; done > " + log + ".fps";
        if (std::system(repeated.c_str()) != 0) {
            state.SkipWithError("x264 failed");
            break;
        }
        std::ifstream in(log + ".fps");
        std::string line;
        int runs = 0;
        double sum = 0;
        while (std::getline(in, line)) {
            const auto comma = line.find(", ");
            if (comma != std::string::npos) {
                sum += std::atof(line.c_str() + comma + 2);
                ++runs;
            }
        }
        fps_sum += runs > 0 ? sum / runs : 0;
    }
    state.counters["fps"] = fps_sum / static_cast<double>(state.iterations());
    std::remove(input.c_str());
    std::remove(log.c_str());
    std::remove((log + ".fps").c_str());
}
BENCHMARK(BM_X264Tool)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
