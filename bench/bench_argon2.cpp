// Argon2id time per unattended-password check: our hash_password beside the argon2 command-line
// tool with the same parameters (Argon2id, 2 passes, 19456 KiB, 1 lane, 32 bytes), salt and
// password, in one run. The tool reports the processor time of its one hash itself, so its
// start-up is not counted; ours is shown as processor time and as wall-clock time per call.
// Before timing, both hashes are compared: a run whose hashes differ measures nothing and stops.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "session/unattended.hpp"

namespace {

constexpr std::string_view password = "pw";
constexpr std::string_view salt_text = "somesalt16bytes!";
// Without -r the tool prints its hash, the processor time of hashing, and then verifies the hash
// once more (not timed); with -r it prints the hash alone and exits.
constexpr const char* tool_command =
    "printf %s pw | argon2 somesalt16bytes! -id -t 2 -k 19456 -p 1 -l 32 2>&1";
constexpr const char* raw_tool_command =
    "printf %s pw | argon2 somesalt16bytes! -id -t 2 -k 19456 -p 1 -l 32 -r 2>&1";

std::array<std::uint8_t, 16> salt() {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(salt_text[i]);
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char digits[3];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

struct ToolRun {
    double seconds = 0;
    std::string hash;  // hexadecimal
};

// What a command printed, or nothing when it failed.
std::optional<std::string> output_of(const char* command) {
    FILE* pipe = ::popen(command, "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

// One timed run of the tool: its "Hash:" line and its "<n> seconds" line.
std::optional<ToolRun> run_tool() {
    const auto output = output_of(tool_command);
    if (!output) {
        return std::nullopt;
    }
    ToolRun run;
    bool timed = false;
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Hash:")) {
            run.hash = line.substr(line.find_last_of(" \t") + 1);
        } else if (line.ends_with(" seconds")) {
            run.seconds = std::stod(line);
            timed = true;
        }
    }
    if (!timed || run.hash.empty()) {
        return std::nullopt;
    }
    return run;
}

void hash_password_ours(benchmark::State& state) {
    const auto s = salt();
    for (auto _ : state) {
        auto hash = varnik::session::hash_password(password, s);
        if (!hash) {
            state.SkipWithError("hash_password failed");
            return;
        }
        benchmark::DoNotOptimize(hash);
    }
}

// The tool's own figure for its hashing.
void argon2_tool_own_figure(benchmark::State& state) {
    for (auto _ : state) {
        auto run = run_tool();
        if (!run) {
            state.SkipWithError("the argon2 tool did not run");
            return;
        }
        state.SetIterationTime(run->seconds);
    }
}

// The wall-clock time of the shell and the tool with -r, start-up included.
void argon2_tool_whole_process(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto output = output_of(raw_tool_command);
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        if (!output) {
            state.SkipWithError("the argon2 tool did not run");
            return;
        }
        state.SetIterationTime(wall.count());
    }
}

// The console output, then our median over the tool's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                real_[run.run_name.function_name] = run.GetAdjustedRealTime();
                cpu_[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ours_cpu = cpu_.find("hash_password");
        const auto ours_real = real_.find("hash_password");
        // Manual times: the tool's own figure, and its whole process by the wall clock.
        const auto tool = real_.find("argon2_tool/own_figure");
        const auto process = real_.find("argon2_tool/whole_process");
        if (ours_cpu == cpu_.end() || ours_real == real_.end() || tool == real_.end() ||
            process == real_.end() || tool->second == 0 || process->second == 0) {
            std::printf("\nratio not measured\n");
            return;
        }
        std::printf(
            "\nper check, medians of the same run: ours %.1f ms processor, %.1f ms "
            "wall-clock; the tool %.1f ms processor (its own figure), %.1f ms wall-clock "
            "for its whole process with -r\n",
            ours_cpu->second, ours_real->second, tool->second, process->second);
        std::printf(
            "ours / tool = %.2fx processor, %.2fx wall-clock against its whole process "
            "(goal <= 1.1)\n",
            ours_cpu->second / tool->second, ours_real->second / process->second);
    }

  private:
    std::map<std::string, double> real_;
    std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto s = salt();
    const auto ours = varnik::session::hash_password(password, s);
    const auto tool = run_tool();
    if (!ours || !tool) {
        std::fprintf(stderr, "bench_argon2: %s could not hash\n", ours ? "the argon2 tool" : "we");
        return 1;
    }
    if (hex(*ours) != tool->hash) {
        std::fprintf(stderr, "bench_argon2: the hashes differ: ours %s, tool %s\n",
                     hex(*ours).c_str(), tool->hash.c_str());
        return 1;
    }
    std::printf("same hash from both: %s\n", tool->hash.c_str());

    constexpr int repetitions = 9;
    benchmark::RegisterBenchmark("hash_password", hash_password_ours)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> tool_runs[] = {
        {"argon2_tool/own_figure", argon2_tool_own_figure},
        {"argon2_tool/whole_process", argon2_tool_whole_process}};
    for (auto [name, function] : tool_runs) {
        benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3)
            ->Repetitions(repetitions)
            ->ReportAggregatesOnly(true);
    }
    // Repetitions run in random order, so that a busy spell of the machine falls on both alike;
    // flags given on the command line come later and win.
    std::vector<char*> args{argv[0],
                            const_cast<char*>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
