// A file of 1 GiB (VARNIK_BENCH_BYTES overrides) sent from one process to another over loopback:
// the host session runs in this process, the viewer session in a second process (this program
// started again with "--receive"), which accepts the offer. The time runs from the host's
// SendFile to the receiver's "saved" line, so it covers the offer and answer, reading, hashing on
// both sides, writing and the final rename. The argument `hashing` 0 sets the benchmark-only
// SessionConfig::skip_file_hashing on both sides, to show what hashing costs. The peak resident
// memory of each side during the transfer and the CPU time each used for it are read from the
// system. Compare the
// goodput with the raw QUIC stream of bench_quic_goodput in the same run.
//
// Sessions talk over a network namespace of their own: the program runs itself again through
// in_private_network.sh, so nothing leaves this machine's loopback and the namespace's veth pair.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "e2e/line_process.hpp"
#include "e2e/running_session.hpp"
#include "private_network_main.hpp"
#include "process_stats.hpp"
#include "support/x_server.hpp"

namespace {

using namespace varnik;
using namespace varnik::session;
using namespace varnik::session::e2e_sessions;
using bench::cpu_seconds;
using bench::peak_mib;
using varnik::testing::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto patience = std::chrono::seconds(30);
constexpr auto transfer_limit = std::chrono::minutes(10);

std::size_t total_bytes() {
    if (const char* text = std::getenv("VARNIK_BENCH_BYTES")) {
        return std::strtoull(text, nullptr, 10);
    }
    return std::size_t{1} << 30;
}

// An io_context on a thread of its own, for this process's session.
class SessionThread {
  public:
    SessionThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~SessionThread() {
        work_.reset();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

SessionConfig bench_config(const std::string& name, const fs::path& downloads, bool hashing) {
    SessionConfig config;
    config.device_name = name;
    config.stun_servers = {};
    config.upnp_enabled = false;
    config.lan_discovery = false;
    config.persist_identity = false;
    config.download_folder = downloads.string();
    config.skip_file_hashing = !hashing;
    return config;
}

// Starts this process's peak resident memory afresh (from what it holds now).
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A file of `size` bytes that does not compress to nothing (a pattern, not zeros).
bool write_source(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    }
    for (std::size_t written = 0; written < size && out;) {
        const std::size_t n = std::min(block.size(), size - written);
        out.write(block.data(), static_cast<std::streamsize>(n));
        written += n;
    }
    return static_cast<bool>(out);
}

void BM_FileTransfer(benchmark::State& state) {
    const bool hashing = state.range(0) != 0;
    const std::size_t total = total_bytes();
    TempDir dir;
    const fs::path source = dir.path() / "source.bin";
    const fs::path downloads = dir.path() / "downloads";
    fs::create_directories(downloads);
    if (!write_source(source, total)) {
        state.SkipWithError("the source file could not be written");
        return;
    }
    for (auto _ : state) {
        SessionThread host_thread;
        RunningSession host(RunningSession::Role::Host, host_thread.executor(),
                            bench_config("Host", dir.path() / "host-downloads", hashing));
        auto ready = host.log->wait_for(kind<ev::InviteReady>, patience);
        if (!ready) {
            state.SkipWithError("no invite");
            return;
        }
        e2e::LineProcess receiver({varnik::bench::self_path(), "--receive", ready->text, downloads.string(),
                                   hashing ? "1" : "0"},
                                  {"HOME=" + dir.path().string(), "XDG_DATA_HOME"});
        if (!host.log->wait_for(kind<ev::AwaitingApproval>, patience)) {
            state.SkipWithError(("the viewer did not reach the host: " + receiver.output()).c_str());
            return;
        }
        host.command(command::Approve{0x08});  // files
        if (!receiver.wait_for_line("active", patience)) {
            state.SkipWithError(("the viewer did not become active: " + receiver.output()).c_str());
            return;
        }
        reset_peak();
        receiver.send_line("reset");
        if (!receiver.wait_for_line("reset", patience)) {
            state.SkipWithError("the receiver did not answer");
            return;
        }

        const double sender_cpu = cpu_seconds(::getpid());
        const double receiver_cpu = cpu_seconds(receiver.pid());
        const auto start = Clock::now();
        host.command(command::SendFile{source.string()});
        const auto saved = receiver.wait_for_line("saved ", transfer_limit);
        const auto end = Clock::now();
        const double gib = static_cast<double>(total) / (1 << 30);
        state.counters["sender_cpu_s_per_GiB"] = (cpu_seconds(::getpid()) - sender_cpu) / gib;
        state.counters["receiver_cpu_s_per_GiB"] =
            (cpu_seconds(receiver.pid()) - receiver_cpu) / gib;
        if (!saved) {
            state.SkipWithError(("the file did not arrive: " + receiver.output()).c_str());
            return;
        }
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        state.SetBytesProcessed(static_cast<std::int64_t>(total));
        state.counters["MiB/s"] = static_cast<double>(total) / seconds / (1 << 20);
        state.counters["sender_peak_MiB"] = peak_mib(::getpid());
        state.counters["receiver_peak_MiB"] = peak_mib(receiver.pid());
        std::error_code ignored;
        if (fs::file_size(*saved, ignored) != total) {
            state.SkipWithError("the saved file has another size");
        }
        fs::remove(*saved, ignored);
        receiver.send_line("quit");
        receiver.wait_for_exit(patience);
    }
}
BENCHMARK(BM_FileTransfer)
    ->ArgName("hashing")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The receiving process: a viewer session that joins `invite`, accepts the first offer into
// `downloads` and prints "active", "saved PATH" or "failed CODE"; on the line "reset" from the
// benchmark it starts its peak memory afresh, on "quit" (or the end of its input) it ends.
int receive(const std::string& invite, const std::string& downloads, bool hashing) {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<std::string> outcome;  // "saved PATH" or "failed CODE"
    SessionThread thread;
    auto config = bench_config("Viewer", downloads, hashing);
    config.invite_code = invite;
    RunningSession viewer(RunningSession::Role::Viewer, thread.executor(), std::move(config),
                          [&](const SessionEvent& e) {
                              std::lock_guard lock(mutex);
                              if (const auto* done = std::get_if<ev::FileFinished>(&e)) {
                                  outcome = "saved " + done->path;
                              } else if (const auto* failed = std::get_if<ev::FileFailed>(&e)) {
                                  outcome = "failed " + std::string(to_text(failed->reason));
                              } else if (std::holds_alternative<ev::Closed>(e)) {
                                  outcome = outcome.value_or("failed closed");
                              } else {
                                  return;
                              }
                              ended.notify_all();
                          });
    std::thread answer([&] {
        if (!viewer.log->wait_for(kind<ev::Active>, patience)) {
            std::cout << "failed to become active" << std::endl;
            return;
        }
        std::cout << "active" << std::endl;
        if (!viewer.log->wait_for(kind<ev::FileOffer>, transfer_limit)) {
            return;
        }
        viewer.command(command::FileRespond{1, true});  // the host's first transfer id
        std::unique_lock lock(mutex);
        if (ended.wait_for(lock, transfer_limit, [&] { return outcome.has_value(); })) {
            std::cout << *outcome << std::endl;
        }
    });
    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        if (line == "reset") {
            reset_peak();
            std::cout << "reset" << std::endl;
        }
    }
    viewer.command(command::Close{});
    viewer.log->wait_for(kind<ev::Closed>, patience);
    answer.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--receive") == 0) {
        return receive(argv[2], argv[3], std::strcmp(argv[4], "1") == 0);
    }
    // Into a network namespace of our own first, then the benchmark.
    return varnik::bench::run_benchmarks_in_private_network(argc, argv, VARNIK_PRIVATE_NETWORK);
}
