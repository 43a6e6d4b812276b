// Sessions over a bad network: host and viewer of this process talk through the impairment relay
// (tests/support), which drops, corrupts, duplicates, reorders and delays their datagrams and
// black-holes the path. The program runs in a network namespace of its own with loopback only:
// the viewer is given the host's invite with the relay's address in place of the host's, so every
// datagram between the two passes the relay.
//
// Two cases leave loopback: in one the host shares a private Xvfb display through the outages; in
// the other host and viewer sit behind NAT routers of a namespace bed, the relay in the
// "internet" between the routers.
//
// VARNIK_LONG_IMPAIRMENT=1 adds the long runs (a minute of on/off outages).

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "codes/codes.hpp"
#include "common/crypto.hpp"
#include "common/runtime.hpp"
#include "e2e/nat_bed.hpp"
#include "e2e/running_session.hpp"
#include "e2e/viewer_screen.hpp"
#include "support/impairment_relay.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"
#include "support/x_server.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using namespace e2e_sessions;
using asio::ip::udp;
using testing::Impairment;
using testing::ImpairmentRelay;
using testing::RelayCounts;

const auto loopback = asio::ip::make_address("127.0.0.1");
constexpr std::uint8_t permission_files = 0x08;

bool long_runs_wanted() {
    const char* value = std::getenv("VARNIK_LONG_IMPAIRMENT");
    return value != nullptr && std::string(value) == "1";
}

std::string describe(const RelayCounts& c) {
    return "received " + std::to_string(c.received) + ", dropped " + std::to_string(c.dropped) +
           ", black-holed " + std::to_string(c.black_holed) + ", corrupted " +
           std::to_string(c.corrupted) + ", duplicated " + std::to_string(c.duplicated) +
           ", reordered " + std::to_string(c.reordered) + ", sent " + std::to_string(c.sent);
}

SessionConfig loopback_config(const std::string& name) {
    auto config = base_config(name, {});
    config.include_loopback = true;
    return config;
}

class ImpairmentTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(home_.ok()); }

    // A host waiting with its invite, the relay in front of its loopback address, and a viewer
    // started from the invite rewritten to point at the relay. Empty pointers when a step failed
    // (the test has then failed).
    struct Bed {
        std::unique_ptr<RunningSession> host;
        std::unique_ptr<ImpairmentRelay> relay;
        std::unique_ptr<RunningSession> viewer;
    };

    Bed start(Impairment viewer_to_host, Impairment host_to_viewer, std::uint64_t seed,
              SessionConfig host_config = loopback_config("Host"),
              SessionConfig viewer_config = loopback_config("Viewer"),
              EventLog::Observer host_observer = {}, EventLog::Observer viewer_observer = {}) {
        Bed bed;
        bed.host = std::make_unique<RunningSession>(RunningSession::Role::Host,
                                                    runtime_.executor(), std::move(host_config),
                                                    std::move(host_observer));
        auto ready = bed.host->log->wait_for(kind<ev::InviteReady>);
        EXPECT_TRUE(ready) << "no invite";
        if (!ready) {
            return bed;
        }
        auto invite = codes::decode_invite(ready->text);
        EXPECT_TRUE(invite.has_value());
        if (!invite) {
            return bed;
        }
        std::optional<udp::endpoint> host_address;
        for (const auto& candidate : invite->candidates) {
            if (candidate.address.address() == loopback) {
                host_address = candidate.address;
            }
        }
        EXPECT_TRUE(host_address) << "the invite offers no loopback address";
        if (!host_address) {
            return bed;
        }
        // A is the viewer, learned from its first datagram; B the host.
        bed.relay = std::make_unique<ImpairmentRelay>(loopback, udp::endpoint(loopback, 0),
                                                      *host_address, viewer_to_host,
                                                      host_to_viewer, seed);
        invite->candidates = {{net::CandidateKind::Host, bed.relay->a_side()}};
        viewer_config.invite_code = codes::encode_invite(*invite);
        bed.viewer = std::make_unique<RunningSession>(RunningSession::Role::Viewer,
                                                      runtime_.executor(), std::move(viewer_config),
                                                      std::move(viewer_observer));
        return bed;
    }

    // Approves the viewer and waits until both sides are active; false when that did not happen.
    static bool admit(Bed& bed, std::uint8_t permissions = 0x07) {
        if (!bed.host->log->wait_for(kind<ev::AwaitingApproval>, 60s)) {
            return false;
        }
        bed.host->command(command::Approve{permissions});
        return bed.host->log->wait_for(kind<ev::Active>, 60s) &&
               bed.viewer->log->wait_for(kind<ev::Active>, 60s);
    }

    // One chat line each way arrives exactly as sent.
    static void chat_both_ways(Bed& bed) {
        const std::string to_host = "over a bad line \u2014 hello host";
        const std::string to_viewer = "and back \u2014 hello viewer";
        bed.viewer->command(command::SendText{to_host});
        bed.host->command(command::SendText{to_viewer});
        auto at_host = bed.host->log->wait_for(kind<ev::Text>, 60s);
        auto at_viewer = bed.viewer->log->wait_for(kind<ev::Text>, 60s);
        ASSERT_TRUE(at_host && at_viewer);
        EXPECT_EQ(at_host->text, to_host);
        EXPECT_EQ(at_viewer->text, to_viewer);
    }

    // As chat_both_ways, when the host has already received `earlier` lines.
    static void chat_both_ways_after(Bed& bed, std::size_t earlier) {
        bed.viewer->command(command::SendText{"after"});
        bed.host->command(command::SendText{"back"});
        auto at_viewer = bed.viewer->log->wait_for(kind<ev::Text>, 60s);
        ASSERT_TRUE(at_viewer);
        EXPECT_EQ(at_viewer->text, "back");
        std::vector<Seen> at_host;
        for (int i = 0; i < 600 && at_host.size() <= earlier; ++i) {
            at_host = bed.host->log->all_of(kind<ev::Text>);
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_GT(at_host.size(), earlier);
        EXPECT_EQ(at_host[earlier].text, "after");
    }

    static void close_both(Bed& bed) {
        bed.viewer->command(command::Close{});
        EXPECT_EQ(bed.viewer->closed_reason(60s), "");
        EXPECT_EQ(bed.host->closed_reason(60s), "");
    }

    static void report(const std::string& what, const Bed& bed) {
        std::cout << what << ": viewer->host " << describe(bed.relay->counts(ImpairmentRelay::AToB))
                  << "; host->viewer " << describe(bed.relay->counts(ImpairmentRelay::BToA))
                  << std::endl;
    }

    testing::TempHome home_;
    Runtime runtime_{2};
};

// Punching, the QUIC handshake, admission and chat complete through loss, long delay,
// duplication, reordering and jitter.
TEST_F(ImpairmentTest, HandshakeCompletesThroughLossAndDelay) {
    struct Case {
        const char* name;
        Impairment each_way;
    };
    // Loss three times over with other draws: a handshake is a few dozen datagrams.
    const std::vector<Case> cases = {
        {"30 % loss each way", {.drop = 0.30}},
        {"30 % loss each way, second draw", {.drop = 0.30}},
        {"30 % loss each way, third draw", {.drop = 0.30}},
        {"750 ms one-way delay", {.delay = 750ms}},
        {"duplicates, reordering and jitter",
         {.duplicate = 0.2, .reorder = 0.2, .delay = 20ms, .jitter = 40ms}},
    };
    std::uint64_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        auto bed = start(c.each_way, c.each_way, seed++);
        ASSERT_TRUE(bed.viewer);
        ASSERT_TRUE(admit(bed)) << "viewer " << bed.viewer->closed_reason(1ms) << ", host "
                                << bed.host->closed_reason(1ms);
        const auto active_after =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        chat_both_ways(bed);
        close_both(bed);
        report(std::string(c.name) + " (active after " + std::to_string(active_after.count()) +
                   " ms)",
               bed);
    }
}

// Corrupted datagrams fail QUIC's packet protection and are dropped: the handshake completes or
// fails with a documented error, and what arrives as chat is exactly what was sent.
TEST_F(ImpairmentTest, CorruptionNeverReachesTheSessionAsData) {
    auto bed = start({.corrupt = 0.30}, {.corrupt = 0.30}, 7);
    ASSERT_TRUE(bed.viewer);
    if (admit(bed)) {
        chat_both_ways(bed);
        close_both(bed);
    } else {
        const std::vector<std::string> documented = {"CONN_TIMEOUT", "CONN_NAT_TRAVERSAL_FAILED",
                                                     "CONN_LOST"};
        bed.viewer->command(command::Close{});
        const auto reason = bed.viewer->closed_reason(60s);
        EXPECT_TRUE(reason.empty() ||
                    std::find(documented.begin(), documented.end(), reason) != documented.end())
            << reason;
    }
    report("30 % corruption each way", bed);
    EXPECT_GT(bed.relay->counts(ImpairmentRelay::AToB).corrupted, 0u);
}

// Outages shorter than the idle timeout leave the session active: five seconds black-holed, two
// open, again and again, with a chat line sent every second; every line arrives, in order.
TEST_F(ImpairmentTest, SessionRidesOutRepeatedOutages) {
    auto bed = start({}, {}, 11);
    ASSERT_TRUE(bed.viewer);
    ASSERT_TRUE(admit(bed));
    const auto duration = long_runs_wanted() ? 60s : 14s;
    bed.relay->black_hole_cycle(5s, 2s);
    const auto until = Clock::now() + duration;
    std::size_t lines = 0;  // one chat line a second, outage or not
    while (Clock::now() < until) {
        bed.viewer->command(command::SendText{"line " + std::to_string(lines++)});
        EXPECT_FALSE(bed.host->log->wait_for(kind<ev::Closed>, 1s)) << bed.host->closed_reason(1ms);
        EXPECT_FALSE(bed.viewer->log->saw(kind<ev::Closed>)) << bed.viewer->closed_reason(1ms);
        if (bed.host->log->saw(kind<ev::Closed>)) {
            break;
        }
    }
    bed.relay->black_hole_cycle(0ms, 0ms);
    // Every line sent into an outage arrives afterwards, in order.
    std::vector<Seen> arrived;
    for (int i = 0; i < 600 && arrived.size() < lines; ++i) {
        std::this_thread::sleep_for(100ms);
        arrived = bed.host->log->all_of(kind<ev::Text>);
    }
    ASSERT_EQ(arrived.size(), lines);
    for (std::size_t i = 0; i < lines; ++i) {
        EXPECT_EQ(arrived[i].text, "line " + std::to_string(i));
    }
    chat_both_ways_after(bed, lines);
    close_both(bed);
    report("5 s on / 2 s off outages", bed);
}

// An outage longer than the transport's idle timeout ends both sides with CONN_LOST (a shortened
// timeout here; the shipped 60 s with VARNIK_LONG_IMPAIRMENT=1, against a 70 s outage).
TEST_F(ImpairmentTest, OutageLongerThanTheIdleTimeoutEndsBothSides) {
    const bool long_run = long_runs_wanted();
    auto host_config = loopback_config("Host");
    auto viewer_config = loopback_config("Viewer");
    if (!long_run) {
        for (auto* c : {&host_config, &viewer_config}) {
            c->transport.idle_timeout = 4s;
            c->transport.keep_alive = 1s;
        }
    }
    const auto outage = long_run ? 70s : 8s;
    auto bed = start({}, {}, 13, host_config, viewer_config);
    ASSERT_TRUE(bed.viewer);
    ASSERT_TRUE(admit(bed));
    const auto started = Clock::now();
    bed.relay->set_black_hole(true);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(outage);
    EXPECT_EQ(bed.host->closed_reason(limit), "CONN_LOST");
    EXPECT_EQ(bed.viewer->closed_reason(limit), "CONN_LOST");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    bed.relay->set_black_hole(false);
    report("outage ended both sides after " + std::to_string(took.count()) + " ms", bed);
}

// What the host's file updates said, seen from its session thread.
struct IncomingFile {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint32_t> offered;
    std::optional<std::string> stored;  // the final path
    std::optional<ErrorCode> failed;

    void see(const SessionEvent& e) {
        std::lock_guard lock(mutex);
        if (const auto* offer = std::get_if<ev::FileOffer>(&e)) {
            offered = offer->id;
        } else if (const auto* finished = std::get_if<ev::FileFinished>(&e)) {
            stored = finished->path;
        } else if (const auto* failure = std::get_if<ev::FileFailed>(&e)) {
            failed = failure->reason;
        }
        changed.notify_all();
    }

    template <typename P>
    bool wait(std::chrono::milliseconds limit, P done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done(); });
    }
};

Bytes pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Bytes out(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const auto value = random();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
            out[i + k] = static_cast<std::uint8_t>(value >> (8 * k));
        }
    }
    return out;
}

// A 20 MiB file from viewer to host through 2 % loss, 1 % corruption and reordering each way
// arrives with the same SHA-256.
TEST_F(ImpairmentTest, LargeFileArrivesWholeThroughLossCorruptionAndReordering) {
    constexpr std::size_t size = 20u << 20;
    testing::TempFolder sources;
    testing::TempFolder downloads;
    const auto content = pseudo_random_bytes(size, 20);
    const auto source = sources.path() / "twenty.bin";
    {
        std::ofstream out(source, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    auto host_config = loopback_config("Host");
    host_config.download_folder = downloads.path();
    auto incoming = std::make_shared<IncomingFile>();
    const Impairment bad{.drop = 0.02, .corrupt = 0.01, .reorder = 0.02, .reorder_hold = 10ms};
    auto bed = start(bad, bad, 20, host_config, loopback_config("Viewer"),
                     [incoming](const SessionEvent& e) { incoming->see(e); });
    ASSERT_TRUE(bed.viewer);
    ASSERT_TRUE(admit(bed, permission_files));

    const auto started = Clock::now();
    bed.viewer->command(command::SendFile{source.string()});
    ASSERT_TRUE(incoming->wait(60s, [&] { return incoming->offered.has_value(); }));
    bed.host->command(command::FileRespond{*incoming->offered, true});
    ASSERT_TRUE(incoming->wait(600s, [&] { return incoming->stored || incoming->failed; }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_FALSE(incoming->failed) << to_text(*incoming->failed);

    std::ifstream in(*incoming->stored, std::ios::binary);
    const Bytes received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received.size(), size);
    EXPECT_EQ(crypto::sha256(received), crypto::sha256(content));
    close_both(bed);
    report("20 MiB file in " + std::to_string(took.count()) + " ms", bed);
}

// The host shares a private Xvfb display with the viewer through the relay.
class ImpairedScreenTest : public ImpairmentTest {
  protected:
    static constexpr std::uint16_t width = 640;
    static constexpr std::uint16_t height = 480;

    void SetUp() override {
        ImpairmentTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        auto xvfb = testing::find_program("Xvfb");
        if (!xvfb) {
            GTEST_SKIP() << "Xvfb is not installed (./x test installs it)";
        }
        auto started = testing::XServer::start(
            {xvfb->string(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
            scratch_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        // The host sessions' capture threads open the display named here.
        display_.emplace("DISPLAY", server_->display());
    }

    void paint(const std::vector<std::uint8_t>& bgra) {
        testing::Painter painter(server_->display());
        ASSERT_TRUE(painter.ok());
        painter.put_image(0, 0, width, height, bgra);
        painter.sync();
    }

    testing::TempFolder scratch_;
    std::optional<testing::XServer> server_;
    std::optional<testing::ScopedEnv> display_;
};

// Outages of five seconds with two open between them, while the host shares its screen as JPEG
// bands to one viewer and as H.264 to another: neither session closes, and once the last outage
// ends each viewer's picture (checked pixel by pixel) shows what the display was changed to in
// the middle of that outage, which it could not have seen before. Two outages here; nine with
// VARNIK_LONG_IMPAIRMENT=1.
TEST_F(ImpairedScreenTest, ScreenRecoversAfterRepeatedOutages) {
    const auto first = test_picture(width, height, 0);
    const auto second = test_picture(width, height, 1);
    paint(first);

    struct Viewer {
        const char* name;
        bool h264;
        std::shared_ptr<ViewerScreen> screen = std::make_shared<ViewerScreen>();
        Bed bed;
        std::optional<std::chrono::milliseconds> recovered_after;
    };
    std::vector<Viewer> viewers(2);
    viewers[0].name = "JPEG bands";
    viewers[0].h264 = false;
    viewers[1].name = "H.264";
    viewers[1].h264 = true;
    std::uint64_t seed = 31;
    for (auto& v : viewers) {
        SCOPED_TRACE(v.name);
        auto host_config = loopback_config("Host");
        auto viewer_config = loopback_config("Viewer");
        host_config.h264_enabled = viewer_config.h264_enabled = v.h264;
        v.bed = start({}, {}, seed++, host_config, viewer_config, {},
                      [screen = v.screen](const SessionEvent& e) { screen->on_event(e); });
        ASSERT_TRUE(v.bed.viewer);
        ASSERT_TRUE(admit(v.bed, 0x00));
        v.bed.host->command(command::ScreenShareStart{});
    }
    for (auto& v : viewers) {
        SCOPED_TRACE(v.name);
        ASSERT_GE(v.screen->wait_for_match(first), wanted_psnr_db);
    }

    const int outages = long_runs_wanted() ? 9 : 2;
    const auto cycle_started = Clock::now();
    for (auto& v : viewers) {
        v.bed.relay->black_hole_cycle(5s, 2s);
    }
    const auto last_outage = cycle_started + (outages - 1) * 7s;
    auto sessions_go_on_until = [&](Clock::time_point until) {
        while (Clock::now() < until) {
            std::this_thread::sleep_until(std::min(until, Clock::now() + 1s));
            for (auto& v : viewers) {
                EXPECT_FALSE(v.bed.host->log->saw(kind<ev::Closed>))
                    << v.name << ": host " << v.bed.host->closed_reason(1ms);
                EXPECT_FALSE(v.bed.viewer->log->saw(kind<ev::Closed>))
                    << v.name << ": viewer " << v.bed.viewer->closed_reason(1ms);
            }
        }
    };
    sessions_go_on_until(last_outage + 1s);
    paint(second);
    sessions_go_on_until(last_outage + 5s);
    std::vector<std::size_t> updates_before_reopening;
    for (auto& v : viewers) {
        // Still dark: the change cannot have reached the viewer yet.
        EXPECT_LT(v.screen->match(second), wanted_psnr_db) << v.name;
        updates_before_reopening.push_back(v.screen->updates());
        v.bed.relay->black_hole_cycle(0ms, 0ms);
    }
    const auto reopened = Clock::now();

    // Both viewers are watched at once, so each recovery time is its own.
    for (bool waiting = true; waiting && Clock::now() < reopened + patience;) {
        waiting = false;
        for (auto& v : viewers) {
            if (!v.recovered_after && v.screen->match(second) >= wanted_psnr_db) {
                v.recovered_after =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reopened);
            }
            waiting = waiting || !v.recovered_after;
        }
        std::this_thread::sleep_for(50ms);
    }
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        auto& v = viewers[i];
        SCOPED_TRACE(v.name);
        EXPECT_TRUE(v.recovered_after) << "PSNR " << v.screen->match(second) << " dB";
        EXPECT_GT(v.screen->updates(), updates_before_reopening[i]);
        EXPECT_EQ(v.screen->bad_tiles(), 0u);
        close_both(v.bed);
        report(std::string(v.name) + ": " + std::to_string(outages) +
                   " outages of 5 s; the changed picture shown " +
                   (v.recovered_after ? std::to_string(v.recovered_after->count()) + " ms"
                                      : std::string("never")) +
                   " after the path reopened (" + std::to_string(v.screen->updates()) +
                   " screen updates in all)",
               v.bed);
    }
}

// Host and viewer each behind a NAT router of a namespace bed, with STUN servers on the bed's
// "internet"; the relay stands in the internet between the two routers. The viewer is given the
// invite with the host's public address replaced by the relay's, and the host's router lets the
// relay's datagrams through to the host as it lets any in on the host's public port; so every
// datagram between the two crosses both routers and the relay.
class ImpairedInternetTest : public ImpairmentTest {
  protected:
    void SetUp() override {
        ImpairmentTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        for (const char* tool : {"ip", "iptables", "turnserver", "ss"}) {
            if (!e2e_ns::on_path(tool)) {
                GTEST_SKIP() << tool << " is not installed (./x test installs it)";
            }
        }
        bed_ = std::make_unique<e2e::NatBed>("imp");
        if (!bed_->try_start()) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        bed_->build_internet();
        for (const char* server : {"198.51.100.1", "198.51.100.2"}) {
            bed_->start_stun_server(server);
        }
        host_ns_ = bed_->add_nat("h", "203.0.113.10", 1,
                                 e2e::NatKind{.filtering = e2e::Filtering::EndpointIndependent});
        viewer_ns_ = bed_->add_nat("v", "203.0.113.20", 2);
    }

    void TearDown() override {
        threads_.clear();
        bed_.reset();
    }

    // A thread of this process inside the namespace `where` (made on first use).
    asio::any_io_executor in(const std::string& where) {
        auto& thread = threads_[where];
        if (!thread) {
            thread = std::make_unique<e2e_ns::NamespaceThread>(bed_->name(where));
        }
        return thread->io().get_executor();
    }

    SessionConfig config(const std::string& name) const { return base_config(name, servers_); }

    // As start(), with the sessions behind the routers and the relay in the internet.
    Bed start_behind_nats(Impairment each_way, std::uint64_t seed) {
        Bed bed;
        bed.host = std::make_unique<RunningSession>(RunningSession::Role::Host, in(host_ns_),
                                                    config("Host"));
        auto ready = bed.host->log->wait_for(kind<ev::InviteReady>);
        EXPECT_TRUE(ready) << "no invite";
        if (!ready) {
            return bed;
        }
        auto invite = codes::decode_invite(ready->text);
        EXPECT_TRUE(invite.has_value());
        if (!invite) {
            return bed;
        }
        // The host's address on the internet, as the STUN servers saw it.
        std::optional<net::Candidate> outside;
        for (const auto& candidate : invite->candidates) {
            if (candidate.kind == net::CandidateKind::Reflexive) {
                outside = candidate;
            }
        }
        EXPECT_TRUE(outside) << "the invite offers no public address";
        if (!outside) {
            return bed;
        }
        bed.relay = std::make_unique<ImpairmentRelay>(
            internet_relay, udp::endpoint(internet_relay, 0), outside->address, each_way,
            each_way, seed, [inet = bed_->name("inet")] { e2e_ns::enter_namespace(inet); });
        invite->candidates = {{net::CandidateKind::Reflexive, bed.relay->a_side()}};
        auto viewer_config = config("Viewer");
        viewer_config.invite_code = codes::encode_invite(*invite);
        bed.viewer = std::make_unique<RunningSession>(RunningSession::Role::Viewer,
                                                      in(viewer_ns_), std::move(viewer_config));
        return bed;
    }

    // The internet's own address on its bridge, where the routers' gateway is.
    const asio::ip::address internet_relay = asio::ip::make_address("203.0.113.1");
    const std::vector<std::string> servers_ = {"198.51.100.1:3478", "198.51.100.2:3478"};
    std::unique_ptr<e2e::NatBed> bed_;
    std::map<std::string, std::unique_ptr<e2e_ns::NamespaceThread>> threads_;
    std::string host_ns_;
    std::string viewer_ns_;
};

// Through both NATs and a bad internet between them, punching, the QUIC handshake, admission
// and chat complete; the datagrams of both directions crossed the relay.
TEST_F(ImpairedInternetTest, HandshakeAndChatCompleteBetweenTwoNats) {
    struct Case {
        const char* name;
        Impairment each_way;
    };
    const std::vector<Case> cases = {
        {"30 % loss each way", {.drop = 0.30}},
        {"5 % loss, 300 ms one-way delay and 100 ms jitter each way",
         {.drop = 0.05, .delay = 300ms, .jitter = 100ms}},
    };
    std::uint64_t seed = 41;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        auto bed = start_behind_nats(c.each_way, seed++);
        ASSERT_TRUE(bed.viewer);
        ASSERT_TRUE(admit(bed, 0x00)) << "viewer " << bed.viewer->closed_reason(1ms) << ", host "
                                      << bed.host->closed_reason(1ms);
        const auto active_after =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        chat_both_ways(bed);
        close_both(bed);
        for (const auto direction : {ImpairmentRelay::AToB, ImpairmentRelay::BToA}) {
            EXPECT_GT(bed.relay->counts(direction).sent, 0u);
        }
        report(std::string("behind two NATs, ") + c.name + " (active after " +
                   std::to_string(active_after.count()) + " ms)",
               bed);
    }
}

}  // namespace
}  // namespace varnik::session
