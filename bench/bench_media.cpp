// Media benchmarks at 1920×1080, each beside its reference measured in the same run:
// - colour conversion on one thread, per instruction-set path, against libyuv (ARGBToNV12 takes
//   the same B, G, R, A bytes; NV12ToABGR writes the same R, G, B, A bytes);
// - the change scan of an unchanged frame against one memcmp of the whole frame;
// - the JPEG tiles of a fully changed frame at quality 70 on 1 and 2 threads against one
//   tjCompress2 of the whole frame with the same settings, with the bytes each produces.
// Each benchmark is repeated 9 times in random interleaving and its median is used; the ratios are
// printed at the end, of wall-clock and of whole-process CPU time (the latter steadier on a busy
// machine for the one-thread cases, and the total work for the two-thread one).

#include <turbojpeg.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "media/pixel_internal.hpp"
#include "media/tiles.hpp"

namespace {

using namespace varnik::media;
using detail::SimdPath;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr int quality = 70;

// A desktop-like picture: a gradient wallpaper, flat windows with title bars, and rows of
// text-like glyph blocks inside them.
std::vector<std::uint8_t> desktop_frame() {
    std::vector<std::uint8_t> f(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &f[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(120 + x * 100 / width);
            p[1] = static_cast<std::uint8_t>(60 + y * 80 / height);
            p[2] = static_cast<std::uint8_t>(30 + (x + y) * 40 / (width + height));
            p[3] = 255;
        }
    }
    std::mt19937 rng(42);
    const auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                          std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
            for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
                std::uint8_t* p = &f[(std::size_t{y} * width + x) * 4];
                p[0] = b;
                p[1] = g;
                p[2] = r;
            }
        }
    };
    struct Window {
        std::uint32_t x, y, w, h;
    };
    for (const Window win :
         {Window{80, 60, 900, 700}, Window{700, 300, 1100, 650}, Window{1300, 80, 560, 420}}) {
        fill(win.x, win.y, win.w, win.h, 250, 250, 250);
        fill(win.x, win.y, win.w, 32, 90, 60, 40);
        // Text lines: 9-pixel-high glyph cells with random strokes.
        for (std::uint32_t line = win.y + 48; line + 12 < win.y + win.h; line += 18) {
            for (std::uint32_t cell = win.x + 12; cell + 8 < win.x + win.w - 12; cell += 8) {
                if (rng() % 7 == 0) {
                    continue;  // a space
                }
                for (int stroke = 0; stroke < 4; ++stroke) {
                    fill(cell + rng() % 6, line + rng() % 8, 1 + rng() % 3, 1 + rng() % 2, 30, 30,
                         30);
                }
            }
        }
    }
    return f;
}

const std::vector<std::uint8_t>& frame() {
    static const std::vector<std::uint8_t> f = desktop_frame();
    return f;
}

std::vector<std::uint8_t> nv12_frame() {
    std::vector<std::uint8_t> nv12;
    detail::bgra_to_nv12({SimdPath::Scalar, 1}, frame(), width, height, nv12);
    return nv12;
}

void bgra_to_nv12_ours(benchmark::State& state, SimdPath path) {
    if (!detail::simd_path_supported(path)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        detail::bgra_to_nv12({path, 1}, frame(), width, height, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void bgra_to_nv12_libyuv(benchmark::State& state) {
    std::vector<std::uint8_t> out(std::size_t{width} * height * 3 / 2);
    for (auto _ : state) {
        libyuv::ARGBToNV12(frame().data(), width * 4, out.data(), width,
                           out.data() + std::size_t{width} * height, width, width, height);
        benchmark::DoNotOptimize(out.data());
    }
}

void nv12_to_rgba_ours(benchmark::State& state, SimdPath path) {
    if (!detail::simd_path_supported(path)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    const auto nv12 = nv12_frame();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        detail::nv12_to_rgba({path, 1}, nv12, width, height, width, std::size_t{width} * height,
                             out);
        benchmark::DoNotOptimize(out.data());
    }
}

void nv12_to_rgba_libyuv(benchmark::State& state) {
    const auto nv12 = nv12_frame();
    std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
    for (auto _ : state) {
        libyuv::NV12ToABGR(nv12.data(), width, nv12.data() + std::size_t{width} * height, width,
                           out.data(), width * 4, width, height);
        benchmark::DoNotOptimize(out.data());
    }
}

void change_scan(benchmark::State& state) {
    std::vector<std::uint8_t> previous = frame();
    for (auto _ : state) {
        auto tiles = encode_changed_bands({frame(), width, height}, previous, quality, false);
        if (!tiles || !tiles->empty()) {
            state.SkipWithError("an unchanged frame produced tiles");
            return;
        }
    }
}

void whole_frame_memcmp(benchmark::State& state) {
    const std::vector<std::uint8_t> previous = frame();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(frame().data(), previous.data(), frame().size()));
    }
}

void tiles(benchmark::State& state, unsigned threads) {
    // Two frames that differ in every band, in a capture session's two buffers as next_tiles
    // keeps them: each round encodes the current buffer against the previous one (every band is
    // found changed by a comparison that stops at the first difference) and exchanges the two, so
    // the next round sends the other frame.
    std::vector<std::uint8_t> current = frame();
    std::vector<std::uint8_t> previous = frame();
    for (std::uint32_t y = 0; y < height; y += TILE_ROWS) {
        previous[std::size_t{y} * width * 4 + 4 * (y % width)] ^= 0x40;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto tiles = detail::encode_changed_bands_swapping(current, width, height, previous,
                                                           quality, false, threads);
        if (!tiles || tiles->size() != 9) {
            state.SkipWithError("the frame did not give 9 tiles");
            return;
        }
        bytes = 0;
        for (const JpegTile& tile : *tiles) {
            bytes += tile.data.size();
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

struct TjDestroy {
    void operator()(void* handle) const { tjDestroy(handle); }
};

void whole_frame_jpeg(benchmark::State& state) {
    const std::unique_ptr<void, TjDestroy> compressor{tjInitCompress()};
    std::vector<unsigned char> buffer(tjBufSize(width, height, TJSAMP_420));
    unsigned long size = 0;
    for (auto _ : state) {
        unsigned char* out = buffer.data();
        size = buffer.size();
        if (tjCompress2(compressor.get(), frame().data(), width, 0, height, TJPF_BGRA, &out, &size,
                        TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError(tjGetErrorStr2(compressor.get()));
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(size);
}

// The console output, then one line per goal: our median over the reference's median.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            const std::string name = run.run_name.function_name;
            times_[name] = run.GetAdjustedRealTime();
            cpu_[name] = run.GetAdjustedCPUTime();
            if (auto bytes = run.counters.find("bytes"); bytes != run.counters.end()) {
                bytes_[name] = bytes->second.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::string nv12 = best("bgra_to_nv12");
        const std::string rgba = best("nv12_to_rgba");
        std::printf("\nratios of medians, same run: wall-clock time, whole-process CPU time\n");
        ratio(times_, cpu_, nv12, "libyuv/ARGBToNV12", "goal <= 1.0, stretch 0.8");
        ratio(times_, cpu_, rgba, "libyuv/NV12ToABGR", "goal <= 1.0");
        ratio(times_, cpu_, "change_scan/unchanged", "memcmp/whole_frame", "goal <= 1.2");
        ratio(times_, cpu_, "tiles/q70/threads:2", "tjCompress2/whole_frame/q70",
              "goal <= 0.6 wall-clock");
        ratio(times_, cpu_, "tiles/q70/threads:1", "tjCompress2/whole_frame/q70", "goal <= 1.1");
        ratio(bytes_, bytes_, "tiles/q70/threads:1", "tjCompress2/whole_frame/q70",
              "bytes, goal <= 1.05");
    }

  private:
    std::string best(const std::string& family) const {
        switch (detail::best_simd_path()) {
            case SimdPath::Avx512:
                return family + "/avx512";
            case SimdPath::Avx2:
                return family + "/avx2";
            case SimdPath::Sse2:
                return family + "/sse2";
            case SimdPath::Scalar:
                break;
        }
        return family + "/scalar";
    }

    static void ratio(const std::map<std::string, double>& first,
                      const std::map<std::string, double>& second, const std::string& ours,
                      const std::string& reference, const char* goal) {
        const auto of = [&](const std::map<std::string, double>& values) {
            const auto a = values.find(ours);
            const auto b = values.find(reference);
            return a == values.end() || b == values.end() || b->second == 0 ? -1.0
                                                                            : a->second / b->second;
        };
        const double a = of(first);
        const double b = of(second);
        if (a < 0 || b < 0) {
            std::printf("  %-22s / %-28s   (not measured)\n", ours.c_str(), reference.c_str());
        } else if (&first == &second) {
            std::printf("  %-22s / %-28s = %.2fx          (%s)\n", ours.c_str(), reference.c_str(),
                        a, goal);
        } else {
            std::printf("  %-22s / %-28s = %.2fx, %.2fx   (%s)\n", ours.c_str(), reference.c_str(),
                        a, b, goal);
        }
    }

    std::map<std::string, double> times_;
    std::map<std::string, double> cpu_;
    std::map<std::string, double> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::pair<SimdPath, const char*> paths[] = {{SimdPath::Scalar, "scalar"},
                                                      {SimdPath::Sse2, "sse2"},
                                                      {SimdPath::Avx2, "avx2"},
                                                      {SimdPath::Avx512, "avx512"}};
    std::vector<benchmark::internal::Benchmark*> all;
    for (auto [path, name] : paths) {
        all.push_back(benchmark::RegisterBenchmark(("bgra_to_nv12/" + std::string(name)).c_str(),
                                                   bgra_to_nv12_ours, path));
    }
    all.push_back(benchmark::RegisterBenchmark("libyuv/ARGBToNV12", bgra_to_nv12_libyuv));
    for (auto [path, name] : paths) {
        all.push_back(benchmark::RegisterBenchmark(("nv12_to_rgba/" + std::string(name)).c_str(),
                                                   nv12_to_rgba_ours, path));
    }
    all.push_back(benchmark::RegisterBenchmark("libyuv/NV12ToABGR", nv12_to_rgba_libyuv));
    all.push_back(benchmark::RegisterBenchmark("change_scan/unchanged", change_scan));
    all.push_back(benchmark::RegisterBenchmark("memcmp/whole_frame", whole_frame_memcmp));
    all.push_back(benchmark::RegisterBenchmark("tiles/q70/threads:1", tiles, 1u));
    all.push_back(benchmark::RegisterBenchmark("tiles/q70/threads:2", tiles, 2u));
    all.push_back(benchmark::RegisterBenchmark("tjCompress2/whole_frame/q70", whole_frame_jpeg));
    for (auto* b : all) {
        // CPU time is that of the whole process, so the tile workers count too.
        b->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Repetitions(9)
            ->ReportAggregatesOnly();
    }

    // Repetitions of all benchmarks are run in random order, so that a busy spell of the machine
    // falls on ours and on the references alike; flags given on the command line come later and
    // win.
    std::vector<char*> args{argv[0],
                            const_cast<char*>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
