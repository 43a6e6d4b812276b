// Sound end to end: two varnik-cli processes on two hosts of a LAN built in network namespaces,
// each with a PulseAudio server of its own (a null sink "vt"), the host sharing a private Xvfb
// display. pacat plays a tone into the host's sink; parec records the viewer's sink monitor.
// The tone carries 440 Hz on the left and 660 Hz on the right, so swapped or shifted channels
// show up as wrong frequencies. Needs root, ip, Xvfb, pulseaudio, pacat, parec, pactl and sox;
// skipped otherwise.
//
// How much the viewer receives is read from its interface's byte counter: with sound flowing it
// takes in the host's 1.5 Mbit/s of samples, without sound only the still screen's refresh.
//
// AudioE2eTest.Figures measures latency and bit rate; it runs only with VARNIK_AUDIO_FIGURES=1.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/line_process.hpp"
#include "e2e/nat_bed.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_analysis.hpp"

namespace varnik::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::find_program;
using testing::Process;
using testing::PulseServer;
using testing::read_text;
using testing::TempDir;
using testing::XServer;

constexpr auto patience = 30s;  // the most any step may take before it fails
constexpr double left_hz = 440;
constexpr double right_hz = 660;
// Long enough to pass the silence gate's hang-over (200 ms) several times over.
constexpr auto past_hangover = 1500ms;
// The window over which the viewer's received bytes are counted.
constexpr auto counting_window = 2s;

// Bytes in 10 ms of the host's sound: 48 kHz stereo, 16-bit.
constexpr std::uint64_t sound_bytes_per_second = 48000 * 2 * 2;

class AudioE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        for (const char* tool : {"ip", "Xvfb", "pulseaudio", "pacat", "parec", "pactl", "sox"}) {
            if (!find_program(tool)) {
                GTEST_SKIP() << tool << " is not installed (./x test installs it)";
            }
        }
        bed_ = std::make_unique<NatBed>("aud");
        if (!bed_->try_start()) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        std::tie(host_ns_, viewer_ns_) = bed_->add_lan_pair("lan", 43);

        auto x = XServer::start({find_program("Xvfb")->string(), "-screen", "0", "320x240x24",
                                 "-nolisten", "tcp", "-noreset"},
                                work_.path() / "xvfb.log");
        ASSERT_TRUE(x) << x.error();
        x_.emplace(std::move(*x));
        for (auto* server : {&host_pulse_, &viewer_pulse_}) {
            auto started = PulseServer::start();
            ASSERT_TRUE(started) << started.error();
            *server = std::move(*started);
        }
    }

    void TearDown() override {
        host_.reset();
        viewer_.reset();
        x_.reset();
        bed_.reset();
    }

    // The environment of a varnik-cli process that talks only to `pulse`.
    std::vector<std::string> environment(const PulseServer& pulse, const std::string& name) {
        const auto home = work_.path() / ("home-" + name);
        std::filesystem::create_directories(home);
        return {"HOME=" + home.string(),
                "XDG_DATA_HOME",
                "XDG_RUNTIME_DIR=" + pulse.folder().string(),
                "XDG_CONFIG_HOME=" + (pulse.folder() / ".config").string(),
                "PULSE_SERVER=" + pulse.address(),
                "PULSE_CLIENTCONFIG=/dev/null",
                "DISPLAY=" + x_->display()};
    }

    // A host that shares its screen as soon as the viewer is admitted, and a viewer; false (with
    // a failure) unless both became active.
    bool connect(std::vector<std::string> viewer_options = {},
                 std::vector<std::string> host_options = {}) {
        std::vector<std::string> host_args = {VARNIK_CLI, "host",      "--name", "HostPc",
                                              "--no-stun", "--approve", "view",   "--share"};
        host_args.insert(host_args.end(), host_options.begin(), host_options.end());
        host_ = std::make_unique<LineProcess>(bed_->inside(host_ns_, host_args),
                                              environment(*host_pulse_, "host"));
        auto invite = host_->wait_for_line("invite code: ", patience);
        if (!invite) {
            ADD_FAILURE() << "no invite\n" << host_->output();
            return false;
        }
        std::vector<std::string> viewer_args = {VARNIK_CLI, "connect", "--name", "ViewerPc",
                                                "--no-stun"};
        viewer_args.insert(viewer_args.end(), viewer_options.begin(), viewer_options.end());
        viewer_args.push_back(*invite);
        viewer_ = std::make_unique<LineProcess>(bed_->inside(viewer_ns_, viewer_args),
                                                environment(*viewer_pulse_, "viewer"));
        if (!host_->wait_for_line("active with ", patience) ||
            !viewer_->wait_for_line("active with ", patience)) {
            ADD_FAILURE() << "not active\n" << host_->output() << viewer_->output();
            return false;
        }
        return true;
    }

    // `seconds` of the two-pitch tone at half scale, 48 kHz stereo s16le, made by sox.
    std::filesystem::path make_tone(const std::string& name, const std::string& seconds) {
        const auto file = work_.path() / (name + ".raw");
        const int status =
            testing::run_program({"sox",         "-n",    "-r",    "48000",          "-c",  "2",
                                  "-b",          "16",    "-e",    "signed-integer", "-t",  "raw",
                                  file.string(), "synth", seconds, "sine",           "440", "sine",
                                  "660",         "vol",   "0.5"},
                                 work_.path() / "sox.log");
        EXPECT_EQ(status, 0) << read_text(work_.path() / "sox.log");
        return file;
    }

    // pacat playing `file` into the host's sink.
    std::optional<Process> play_on_host(const std::filesystem::path& file) {
        auto pacat = Process::start(
            {find_program("pacat")->string(), "--server=" + host_pulse_->address(), "--device=vt",
             "--raw", "--format=s16le", "--rate=48000", "--channels=2", file.string()},
            work_.path() / "pacat.log");
        EXPECT_TRUE(pacat) << pacat.error();
        return pacat ? std::optional<Process>(std::move(*pacat)) : std::nullopt;
    }

    // parec recording the monitor of `pulse`'s sink into `file`.
    std::optional<Process> record(const PulseServer& pulse, const std::filesystem::path& file) {
        auto parec =
            Process::start({find_program("parec")->string(), "--server=" + pulse.address(),
                            "--device=vt.monitor", "--raw", "--format=s16le", "--rate=48000",
                            "--channels=2", "--latency-msec=10", file.string()},
                           work_.path() / (file.stem().string() + "-parec.log"));
        const auto log = work_.path() / (file.stem().string() + "-parec.log");
        EXPECT_TRUE(parec) << parec.error();
        if (!parec) {
            return std::nullopt;
        }
        // The monitor's silence flowing into the file shows that parec records.
        const auto deadline = Clock::now() + patience;
        while (file_size(file) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(file_size(file), 0u) << read_text(log);
        return std::move(*parec);
    }

    static std::size_t file_size(const std::filesystem::path& file) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        return ec ? 0 : static_cast<std::size_t>(size);
    }

    // Waits until what was recorded into `file` after byte `from` holds at least `length` of
    // sound (non-silent 10 ms blocks, not necessarily in one run).
    static bool wait_for_sound(const std::filesystem::path& file, std::size_t from,
                               std::chrono::milliseconds length) {
        const std::size_t blocks_needed = static_cast<std::size_t>(length / 10ms);
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            const auto samples = testing::read_samples(file, from);
            std::size_t blocks = 0;
            for (std::size_t at = 0; at + testing::sound_block <= samples.size();
                 at += testing::sound_block) {
                blocks += testing::block_is_silent(samples, at) ? 0 : 1;
            }
            if (blocks >= blocks_needed) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Whether `pulse` has a playback stream on its sink (asked with pactl).
    bool plays_a_stream(const PulseServer& pulse) {
        const auto listing = work_.path() / "sink-inputs.txt";
        std::filesystem::remove(listing);
        const int status = testing::run_program(
            {"pactl", "--server=" + pulse.address(), "list", "short", "sink-inputs"}, listing);
        return status == 0 && !read_text(listing).empty();
    }

    // Bytes the viewer's interface has received so far.
    std::uint64_t viewer_received() {
        const auto counted = bed_->namespaces().output_of(
            viewer_ns_, {"cat", "/sys/class/net/eth0/statistics/rx_bytes"});
        return std::strtoull(counted.output.c_str(), nullptr, 10);
    }

    // Bytes per second the viewer receives, counted over `counting_window`.
    std::uint64_t viewer_rate() {
        const auto before = viewer_received();
        const auto started = Clock::now();
        std::this_thread::sleep_for(counting_window);
        const auto after = viewer_received();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return static_cast<std::uint64_t>(static_cast<double>(after - before) / seconds);
    }

    TempDir work_;
    std::unique_ptr<NatBed> bed_;
    std::string host_ns_;
    std::string viewer_ns_;
    std::optional<XServer> x_;
    std::unique_ptr<PulseServer> host_pulse_;
    std::unique_ptr<PulseServer> viewer_pulse_;
    std::unique_ptr<LineProcess> host_;
    std::unique_ptr<LineProcess> viewer_;
};

// While the screen is shared, the tone played on the host is heard on the viewer with both
// pitches in place; an idle host sends nothing once the hang-over has passed; after the share
// stops, a tone on the host is no longer heard on the viewer.
TEST_F(AudioE2eTest, HostSoundPlaysOnTheViewerWhileSharing) {
    ASSERT_TRUE(connect());
    const auto recording = work_.path() / "viewer.raw";
    auto parec = record(*viewer_pulse_, recording);
    ASSERT_TRUE(parec);

    // Idle: the hang-over of silence at the share's start, then nothing.
    std::this_thread::sleep_for(past_hangover);
    const auto idle_rate = viewer_rate();

    const auto tone = make_tone("tone", "4");
    const auto before_tone = file_size(recording);
    auto pacat = play_on_host(tone);
    ASSERT_TRUE(pacat);
    ASSERT_TRUE(wait_for_sound(recording, before_tone, 500ms))
        << testing::outline(testing::read_samples(recording, before_tone)) << "\n"
        << host_->output() << viewer_->output();
    const auto sound_rate = viewer_rate();
    EXPECT_EQ(pacat->wait_for(patience), 0) << read_text(work_.path() / "pacat.log");

    // The tone's end and the hang-over after it, then the idle host again.
    std::this_thread::sleep_for(past_hangover);
    const auto after_rate = viewer_rate();

    const auto heard = testing::longest_sound(testing::read_samples(recording, before_tone));
    EXPECT_GE(heard.size(), std::size_t{2 * 48000})  // at least a second of the tone in one run
        << testing::outline(testing::read_samples(recording, before_tone));
    EXPECT_NEAR(testing::frequency(heard, 0), left_hz, 10);
    EXPECT_NEAR(testing::frequency(heard, 1), right_hz, 10);
    EXPECT_NEAR(testing::peak(heard), 16384, 1000);

    // Sound flowing brings at least the samples' bytes; an idle host, before and after the tone,
    // a small part of that (the still screen's refresh and the connection's upkeep).
    EXPECT_GE(sound_rate, sound_bytes_per_second * 8 / 10);
    EXPECT_LT(idle_rate, sound_rate / 5) << "idle " << idle_rate << " B/s, sound " << sound_rate;
    EXPECT_LT(after_rate, sound_rate / 5) << "after " << after_rate << " B/s, sound " << sound_rate;
    std::printf("viewer receives: idle %llu B/s, with sound %llu B/s, after the sound %llu B/s\n",
                static_cast<unsigned long long>(idle_rate),
                static_cast<unsigned long long>(sound_rate),
                static_cast<unsigned long long>(after_rate));

    // Sharing stops: a tone on the host stays there.
    host_->send_line("/stop");
    std::this_thread::sleep_for(past_hangover);
    const auto before_second = file_size(recording);
    auto second = play_on_host(make_tone("second", "2"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_for(patience), 0) << read_text(work_.path() / "pacat.log");
    std::this_thread::sleep_for(past_hangover);
    const auto after_stop = testing::read_samples(recording, before_second);
    EXPECT_GT(after_stop.size(), std::size_t{3 * 48000});  // parec went on recording
    EXPECT_EQ(testing::peak(after_stop), 0) << testing::outline(after_stop);

    host_->send_line("/quit");
    EXPECT_EQ(host_->wait_for_exit(patience), 0) << host_->output();
    EXPECT_EQ(viewer_->wait_for_exit(patience), 0) << viewer_->output();
}

// A viewer started with --no-audio refuses the host's sound: nothing plays on its sink, no
// playback stream is opened there, and the host stops sending it.
TEST_F(AudioE2eTest, NoAudioViewerGetsNoSound) {
    ASSERT_TRUE(connect({"--no-audio"}));
    const auto recording = work_.path() / "viewer.raw";
    auto parec = record(*viewer_pulse_, recording);
    ASSERT_TRUE(parec);
    const auto before_tone = file_size(recording);
    auto pacat = play_on_host(make_tone("tone", "4"));
    ASSERT_TRUE(pacat);
    // Into the tone: the host's sink is playing it.
    const auto deadline = Clock::now() + patience;
    while (!plays_a_stream(*host_pulse_) && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    const auto rate_during_tone = viewer_rate();
    EXPECT_EQ(pacat->wait_for(patience), 0) << read_text(work_.path() / "pacat.log");
    std::this_thread::sleep_for(past_hangover);

    const auto heard = testing::read_samples(recording, before_tone);
    EXPECT_GT(heard.size(), std::size_t{4 * 48000});  // parec recorded all along
    EXPECT_EQ(testing::peak(heard), 0) << testing::outline(heard);
    EXPECT_FALSE(plays_a_stream(*viewer_pulse_));
    EXPECT_LT(rate_during_tone, sound_bytes_per_second / 5) << rate_during_tone << " B/s";

    viewer_->send_line("/quit");
    EXPECT_EQ(viewer_->wait_for_exit(patience), 0) << viewer_->output();
    EXPECT_EQ(host_->wait_for_exit(patience), 0) << host_->output();
}

// A host that keeps its sound (--no-sound) sends none while it shares: nothing plays on the
// viewer, no playback stream opens there and the viewer receives no more than an idle host's
// bytes. '/sound on' sends the host's tone from then on; after '/sound off' (handled before the
// chat line that follows it) a tone on the host stays there again.
TEST_F(AudioE2eTest, HostSoundGoesOutOnlyWhileTheHostLetsIt) {
    ASSERT_TRUE(connect({}, {"--no-sound"}));
    const auto recording = work_.path() / "viewer.raw";
    auto parec = record(*viewer_pulse_, recording);
    ASSERT_TRUE(parec);

    // Kept: a tone on the host is not heard on the viewer.
    const auto before_kept = file_size(recording);
    auto kept = play_on_host(make_tone("kept", "3"));
    ASSERT_TRUE(kept);
    const auto deadline = Clock::now() + patience;
    while (!plays_a_stream(*host_pulse_) && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    const auto rate_while_kept = viewer_rate();
    EXPECT_EQ(kept->wait_for(patience), 0) << read_text(work_.path() / "pacat.log");
    std::this_thread::sleep_for(past_hangover);
    const auto heard_while_kept = testing::read_samples(recording, before_kept);
    EXPECT_GT(heard_while_kept.size(), std::size_t{3 * 48000});  // parec recorded all along
    EXPECT_EQ(testing::peak(heard_while_kept), 0) << testing::outline(heard_while_kept);
    EXPECT_FALSE(plays_a_stream(*viewer_pulse_));
    EXPECT_LT(rate_while_kept, sound_bytes_per_second / 5) << rate_while_kept << " B/s";

    // Shared: the host's tone reaches the viewer.
    host_->send_line("/sound on");
    const auto before_shared = file_size(recording);
    auto shared = play_on_host(make_tone("shared", "4"));
    ASSERT_TRUE(shared);
    EXPECT_TRUE(wait_for_sound(recording, before_shared, 500ms))
        << testing::outline(testing::read_samples(recording, before_shared)) << "\n"
        << host_->output() << viewer_->output();
    EXPECT_EQ(shared->wait_for(patience), 0) << read_text(work_.path() / "pacat.log");

    // Kept again.
    host_->send_line("/sound off");
    host_->send_line("sound is off");
    ASSERT_TRUE(viewer_->wait_for_line("chat: sound is off", patience)) << viewer_->output();
    std::this_thread::sleep_for(past_hangover);
    const auto before_kept_again = file_size(recording);
    auto kept_again = play_on_host(make_tone("kept-again", "2"));
    ASSERT_TRUE(kept_again);
    EXPECT_EQ(kept_again->wait_for(patience), 0) << read_text(work_.path() / "pacat.log");
    std::this_thread::sleep_for(past_hangover);
    const auto heard_after_off = testing::read_samples(recording, before_kept_again);
    EXPECT_GT(heard_after_off.size(), std::size_t{2 * 48000});
    EXPECT_EQ(testing::peak(heard_after_off), 0) << testing::outline(heard_after_off);

    host_->send_line("/quit");
    EXPECT_EQ(host_->wait_for_exit(patience), 0) << host_->output();
    EXPECT_EQ(viewer_->wait_for_exit(patience), 0) << viewer_->output();
}

// Onsets of 10 ms-block sound bursts in a recording, in seconds from its start.
std::vector<double> onsets(const std::vector<std::int16_t>& stereo) {
    std::vector<double> found;
    bool in_sound = false;
    for (std::size_t at = 0; at + testing::sound_block <= stereo.size();
         at += testing::sound_block) {
        const bool silent = testing::block_is_silent(stereo, at);
        if (!silent && !in_sound) {
            // The first non-zero sample of the block.
            std::size_t first = at;
            while (stereo[first] == 0) {
                ++first;
            }
            found.push_back(static_cast<double>(first / 2) / 48000.0);
        }
        in_sound = !silent;
    }
    return found;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

std::uint64_t cpu_ticks_of(const std::string& pattern) {
    // utime + stime of every process whose command line contains `pattern`.
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string cmdline = read_text(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(pattern) == std::string::npos) {
            continue;
        }
        std::istringstream stat(read_text(entry.path() / "stat"));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        // Field 2 (comm) has no spaces for our programs.
        for (int i = 1; i <= 15 && stat >> field; ++i) {
            if (i == 14) {
                utime = std::strtoull(field.c_str(), nullptr, 10);
            } else if (i == 15) {
                stime = std::strtoull(field.c_str(), nullptr, 10);
            }
        }
        total += utime + stime;
    }
    return total;
}

// Figures for the record, on demand: the delay from the host's sink to the viewer's sink for
// 50 ms tone bursts every 500 ms (onsets in recordings of both sinks' monitors), the bit rate on
// the viewer's interface with sound and in silence, and the CPU time of the two varnik-cli
// processes with and without sound.
TEST_F(AudioE2eTest, Figures) {
    if (std::getenv("VARNIK_AUDIO_FIGURES") == nullptr) {
        GTEST_SKIP() << "set VARNIK_AUDIO_FIGURES=1 to measure";
    }
    ASSERT_TRUE(connect());
    const auto host_file = work_.path() / "host.raw";
    const auto viewer_file = work_.path() / "viewer.raw";
    auto host_rec = record(*host_pulse_, host_file);
    auto viewer_rec = record(*viewer_pulse_, viewer_file);
    ASSERT_TRUE(host_rec && viewer_rec);
    // Both recordings run in real time: sizes read at the same moment line them up. The median
    // of several readings evens out parec's writing in pieces.
    std::this_thread::sleep_for(500ms);
    std::vector<double> leads;
    for (int i = 0; i < 21; ++i) {
        const auto h = file_size(host_file);
        const auto v = file_size(viewer_file);
        leads.push_back((static_cast<double>(h) - static_cast<double>(v)) / 192000.0);
        std::this_thread::sleep_for(37ms);
    }
    // Seconds the host's recording is ahead of the viewer's.
    const double host_lead = percentile(leads, 0.5);

    // 60 bursts: 50 ms of tone, 450 ms of silence (the gate's hang-over lets 200 ms through).
    const auto bursts = work_.path() / "bursts.raw";
    // -D: no dither, so that the silence between the bursts is digital silence.
    ASSERT_EQ(testing::run_program({"sox",
                                    "-D",
                                    "-n",
                                    "-r",
                                    "48000",
                                    "-c",
                                    "2",
                                    "-b",
                                    "16",
                                    "-e",
                                    "signed-integer",
                                    "-t",
                                    "raw",
                                    bursts.string(),
                                    "synth",
                                    "0.05",
                                    "sine",
                                    "1000",
                                    "vol",
                                    "0.5",
                                    "pad",
                                    "0",
                                    "0.45",
                                    "repeat",
                                    "59"},
                                   work_.path() / "sox.log"),
              0)
        << read_text(work_.path() / "sox.log");
    std::this_thread::sleep_for(past_hangover);
    const std::string host_cli = std::string(VARNIK_CLI) + " host ";
    const std::string viewer_cli = std::string(VARNIK_CLI) + " connect ";
    const auto host_idle_start = cpu_ticks_of(host_cli);
    const auto viewer_idle_start = cpu_ticks_of(viewer_cli);
    const auto idle_rate = viewer_rate();
    const auto host_idle = cpu_ticks_of(host_cli) - host_idle_start;
    const auto viewer_idle = cpu_ticks_of(viewer_cli) - viewer_idle_start;

    auto pacat = play_on_host(bursts);
    ASSERT_TRUE(pacat);
    EXPECT_EQ(pacat->wait_for(60s), 0);
    std::this_thread::sleep_for(1s);
    host_rec->stop(SIGTERM);
    viewer_rec->stop(SIGTERM);

    const auto at_host = onsets(testing::read_samples(host_file));
    const auto at_viewer = onsets(testing::read_samples(viewer_file));
    std::vector<double> delays;
    for (const double h : at_host) {
        for (const double v : at_viewer) {
            const double delay = v - h + host_lead;
            if (delay >= 0 && delay < 0.45) {
                delays.push_back(delay * 1000);
                break;
            }
        }
    }
    ASSERT_FALSE(delays.empty()) << at_host.size() << " host bursts, " << at_viewer.size()
                                 << " viewer bursts";

    // Continuous tone for the bit rate and CPU with sound.
    auto tone = play_on_host(make_tone("tone", "6"));
    ASSERT_TRUE(tone);
    std::this_thread::sleep_for(1s);
    const auto host_sound_start = cpu_ticks_of(host_cli);
    const auto viewer_sound_start = cpu_ticks_of(viewer_cli);
    const auto sound_rate = viewer_rate();
    const auto host_sound = cpu_ticks_of(host_cli) - host_sound_start;
    const auto viewer_sound = cpu_ticks_of(viewer_cli) - viewer_sound_start;
    tone->wait_for(patience);

    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double window = std::chrono::duration<double>(counting_window).count();
    std::printf(
        "audio figures: %zu of %zu bursts matched; sink-to-sink delay median %.1f ms, p99 %.1f "
        "ms, min %.1f ms, max %.1f ms\n",
        delays.size(), at_host.size(), percentile(delays, 0.5), percentile(delays, 0.99),
        percentile(delays, 0.0), percentile(delays, 1.0));
    std::printf("audio figures: viewer receives %.1f kbit/s in silence, %.1f kbit/s with sound\n",
                static_cast<double>(idle_rate) * 8 / 1000,
                static_cast<double>(sound_rate) * 8 / 1000);
    const auto percent = [&](std::uint64_t ticks) {
        return 100.0 * static_cast<double>(ticks) * tick / window;
    };
    std::printf(
        "audio figures: CPU in %% of a core (this build): host (sharing a still screen) %.1f in "
        "silence, %.1f with sound; viewer %.1f in silence, %.1f with sound\n",
        percent(host_idle), percent(host_sound), percent(viewer_idle), percent(viewer_sound));
}

}  // namespace
}  // namespace varnik::e2e
