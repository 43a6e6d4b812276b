// Argon2id time per unattended-password check: our hash_password beside the argon2 command-line
// tool with the same parameters (Argon2id, 2 passes, 19456 KiB, 1 lane, 32 bytes), salt and
// password, in one run. The tool hashes once per process and reports the processor time of that
// hash itself; the like-for-like figure of ours is the same: this program started again with
// --hash-once hashes once and reports its processor time the same way. Both include touching the
// 19 MiB of fresh memory for the first time. A running host process checks faster once the
// allocator keeps that memory between checks: hash_password/running_process shows that.
// Before timing, both hashes are compared: a run whose hashes differ measures nothing and stops.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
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
// The tool prints its hash and the processor time of hashing, then verifies the hash once more
// (not timed).
constexpr const char* tool_command =
    "printf %s pw | argon2 somesalt16bytes! -id -t 2 -k 19456 -p 1 -l 32 2>&1";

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

// This program, started again for --hash-once.
std::string self_path;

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

// Checks one after another in one process, as a host that checks several viewers does.
void hash_password_running_process(benchmark::State& state) {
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

// One hash in a fresh process of this program, timed inside it as the tool times its own.
void hash_password_fresh_process(benchmark::State& state) {
    const std::string command = "'" + self_path + "' --hash-once";
    for (auto _ : state) {
        const auto output = output_of(command.c_str());
        if (!output || !output->ends_with(" seconds\n")) {
            state.SkipWithError("--hash-once did not run");
            return;
        }
        state.SetIterationTime(std::stod(*output));
    }
}

// --hash-once: one hash, its processor time printed like the tool's ("0.021 seconds").
int hash_once() {
    const auto s = salt();
    const std::clock_t start = std::clock();
    const auto hash = varnik::session::hash_password(password, s);
    const std::clock_t stop = std::clock();
    if (!hash) {
        return 1;
    }
    std::printf("%.6f seconds\n", static_cast<double>(stop - start) / CLOCKS_PER_SEC);
    return 0;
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
        // Manual times: the processor time of one hash in a fresh process, ours and the tool's.
        const auto fresh = real_.find("hash_password/fresh_process");
        const auto tool = real_.find("argon2_tool/own_figure");
        const auto running_cpu = cpu_.find("hash_password/running_process");
        const auto running_real = real_.find("hash_password/running_process");
        if (fresh == real_.end() || tool == real_.end() || running_cpu == cpu_.end() ||
            running_real == real_.end() || tool->second == 0) {
            std::printf("\nratio not measured\n");
            return;
        }
        std::printf(
            "\none hash in a fresh process, processor time, medians of the same run: ours "
            "%.1f ms, the tool %.1f ms: ours / tool = %.2fx (goal <= 1.1)\n",
            fresh->second, tool->second, fresh->second / tool->second);
        std::printf(
            "checks one after another in a running process: %.1f ms processor, %.1f ms "
            "wall-clock each\n",
            running_cpu->second, running_real->second);
    }

  private:
    std::map<std::string, double> real_;
    std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--hash-once") {
        return hash_once();
    }
    std::error_code ec;
    self_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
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
    benchmark::RegisterBenchmark("hash_password/running_process", hash_password_running_process)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> one_per_process[] = {
        {"hash_password/fresh_process", hash_password_fresh_process},
        {"argon2_tool/own_figure", argon2_tool_own_figure}};
    for (auto [name, function] : one_per_process) {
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
