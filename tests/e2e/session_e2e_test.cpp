// Host and viewer sessions end to end through real Linux NATs and LANs built in network namespaces,
// with coturn as the STUN server. Sessions run either as varnik-cli processes inside the
// namespaces, or in this process on threads that entered a namespace (sockets belong
// to the namespace of the thread that makes them), which lets a test shorten timeouts, look at
// every event and count this process's threads and descriptors. Nothing here touches the
// machine's own network. Needs root and permission to create namespaces; skipped otherwise.
//
// The unattended-access lock-out is process-wide: the test that provokes it comes last, and ctest
// runs every test in a process of its own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "codes/codes.hpp"
#include "common/log.hpp"
#include "e2e/line_process.hpp"
#include "e2e/nat_bed.hpp"
#include "e2e/running_session.hpp"
#include "net/punch.hpp"
#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"
#include "session/session_runner.hpp"
#include "session/unattended.hpp"
#include "support/temp_home.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ev = event;
using e2e::LineProcess;
using e2e::NatBed;
using e2e::NatKind;
using e2e_ns::NamespaceThread;
using namespace e2e_sessions;

std::size_t entries_in(const char* folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

std::vector<asio::ip::udp::endpoint> addresses_of(const codes::InviteCode& invite) {
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& candidate : invite.candidates) {
        out.push_back(candidate.address);
    }
    return out;
}

class SessionE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        for (const char* tool : {"ip", "iptables", "turnserver", "ss"}) {
            if (!e2e_ns::on_path(tool)) {
                GTEST_SKIP() << tool << " is not installed (./x test installs it)";
            }
        }
        log::init();
        ASSERT_TRUE(home_.ok());
        bed_ = std::make_unique<NatBed>("ses");
        if (!bed_->try_start()) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        bed_->build_internet();
        bed_->start_stun_server("198.51.100.1");
        bed_->start_stun_server("198.51.100.2");
    }

    void TearDown() override {
        threads_.clear();
        bed_.reset();
    }

    // A thread of this process inside the namespace `where` (made on first use) that runs the
    // sessions started there.
    asio::any_io_executor in(const std::string& where) {
        auto& thread = threads_[where];
        if (!thread) {
            thread = std::make_unique<NamespaceThread>(bed_->name(where));
        }
        return thread->io().get_executor();
    }

    std::unique_ptr<RunningSession> start_host(const std::string& where, SessionConfig config) {
        return std::make_unique<RunningSession>(RunningSession::Role::Host, in(where),
                                                std::move(config));
    }

    std::unique_ptr<RunningSession> start_viewer(const std::string& where, SessionConfig config) {
        return std::make_unique<RunningSession>(RunningSession::Role::Viewer, in(where),
                                                std::move(config));
    }

    SessionConfig config(const std::string& name) { return base_config(name, servers_); }

    SessionConfig viewer_config(const std::string& invite,
                                std::optional<std::string> password = {}) {
        auto c = config("Viewer");
        c.invite_code = invite;
        c.password = std::move(password);
        return c;
    }

    // varnik-cli in a namespace with a home folder of its own.
    std::unique_ptr<LineProcess> cli(const std::string& where, std::vector<std::string> args) {
        const auto home = bed_->namespaces().dir() / ("home-" + std::to_string(++homes_));
        std::filesystem::create_directories(home);
        args.insert(args.begin(), VARNIK_CLI);
        auto process = std::make_unique<LineProcess>(
            bed_->inside(where, args),
            std::vector<std::string>{"HOME=" + home.string(), "XDG_DATA_HOME", "APPDATA",
                                     "USERPROFILE"});
        EXPECT_TRUE(process->started());
        return process;
    }

    std::vector<std::string> cli_stun_options() const {
        std::vector<std::string> options;
        for (const auto& server : servers_) {
            options.insert(options.end(), {"--stun", server});
        }
        return options;
    }

    // A store holding `password` for unattended access.
    std::optional<std::filesystem::path> store_with(const std::string& password) {
        auto path = home_.root() / "unattended.bin";
        if (!set_password(UnattendedStore{path}, password)) {
            return std::nullopt;
        }
        return path;
    }

    // Namespaces: a host behind a router that lets anything in on the host's public port, and
    // a viewer behind plain masquerade. Both routers keep ports per host ("easy").
    void open_host_and_viewer() {
        host_ns_ = bed_->add_nat("h", "203.0.113.10", 1,
                                 NatKind{.filtering = e2e::Filtering::EndpointIndependent});
        viewer_ns_ = bed_->add_nat("v", "203.0.113.20", 2);
    }

    testing::TempHome home_;
    std::unique_ptr<NatBed> bed_;
    std::map<std::string, std::unique_ptr<NamespaceThread>> threads_;
    const std::vector<std::string> servers_ = {"198.51.100.1:3478", "198.51.100.2:3478"};
    int homes_ = 0;
    std::string host_ns_;
    std::string viewer_ns_;
};

// Two varnik-cli processes: the invite alone reaches a host whose router lets the viewer's probes
// in; the host admits for viewing; both show the same number and chat; either side ends and the
// other closes without a reason.
TEST_F(SessionE2eTest, InviteAloneConnectsTwoCliProcessesThatChatAndEndCleanly) {
    open_host_and_viewer();
    for (const bool host_ends : {true, false}) {
        SCOPED_TRACE(host_ends ? "host ends" : "viewer ends");
        std::vector<std::string> host_args = {"host", "--name", "HostPc", "--approve", "view"};
        std::vector<std::string> viewer_args = {"connect", "--name", "ViewerPc"};
        for (const auto& option : cli_stun_options()) {
            host_args.push_back(option);
            viewer_args.push_back(option);
        }
        auto host = cli(host_ns_, host_args);
        auto invite = host->wait_for_line("invite code: ", patience);
        ASSERT_TRUE(invite) << host->output();
        viewer_args.push_back(*invite);
        auto viewer = cli(viewer_ns_, viewer_args);

        auto host_active = host->wait_for_line("active with ", patience);
        auto viewer_active = viewer->wait_for_line("active with ", patience);
        ASSERT_TRUE(host_active && viewer_active) << host->output() << viewer->output();
        EXPECT_EQ(*host_active, "\"ViewerPc\"; permissions: view");
        EXPECT_EQ(*viewer_active, "\"HostPc\"; permissions: view");
        auto host_sas = host->wait_for_line("viewer \"ViewerPc\" asks to connect; number: ", 0ms);
        auto viewer_sas = viewer->wait_for_line("waiting for \"HostPc\" to approve; number: ", 0ms);
        ASSERT_TRUE(host_sas && viewer_sas) << host->output() << viewer->output();
        EXPECT_EQ(host_sas->size(), 7u);  // "123 456"
        EXPECT_EQ(*host_sas, *viewer_sas);
        EXPECT_EQ(host->wait_for_line("network: NAT ", 0ms), "easy");
        EXPECT_EQ(viewer->wait_for_line("network: NAT ", 0ms), "easy");

        viewer->send_line("hello from the viewer");
        host->send_line("hello from the host");
        EXPECT_TRUE(host->wait_for_line("chat: hello from the viewer", patience)) << host->output();
        EXPECT_TRUE(viewer->wait_for_line("chat: hello from the host", patience))
            << viewer->output();

        auto& ender = host_ends ? *host : *viewer;
        auto& other = host_ends ? *viewer : *host;
        ender.send_line("/quit");
        EXPECT_EQ(other.wait_for_exit(patience), 0) << other.output();
        EXPECT_EQ(ender.wait_for_exit(patience), 0) << ender.output();
        for (auto* side : {&ender, &other}) {
            const auto lines = side->lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "closed"), lines.end())
                << side->output();
            EXPECT_FALSE(side->wait_for_line("closed:", 0ms)) << side->output();
        }
    }
}

// The host's router filters by address and port (plain masquerade), so the viewer's probes from
// the invite alone are dropped there: the host is reachable only once its user submits the
// viewer's answer code and the host's own probes open its router toward the viewer. Before that,
// an answer made for another invite is rejected and the invite stays usable.
TEST_F(SessionE2eTest, AnswerCodeOpensAHostBehindAnAddressAndPortFilteringNat) {
    const auto host_ns = bed_->add_nat("h", "203.0.113.10", 1);
    const auto viewer_ns = bed_->add_nat("v", "203.0.113.20", 2);
    auto host = start_host(host_ns, config("Host"));
    auto ready = host->log->wait_for(kind<ev::InviteReady>);
    ASSERT_TRUE(ready);
    auto invite = codes::decode_invite(ready->text);
    ASSERT_TRUE(invite);

    auto other_invite =
        codes::make_invite(invite->host_fingerprint, invite->candidates, codes::unix_now(), 600);
    ASSERT_TRUE(other_invite);
    identity::Fingerprint some_viewer{};
    some_viewer.fill(7);
    host->command(command::SubmitAnswer{
        codes::encode_answer(codes::make_answer(*other_invite, some_viewer, invite->candidates))});
    auto rejected = host->log->wait_for(kind<ev::AnswerRejected>);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(reason_text(rejected->reason), "CONN_CODE_INVALID");

    const auto dropped_before = bed_->dropped_at_router("h");
    auto viewer = start_viewer(viewer_ns, viewer_config(ready->text));
    auto answer = viewer->log->wait_for(kind<ev::AnswerReady>);
    ASSERT_TRUE(answer);
    // The viewer's probes reach the host's router and die there.
    const auto deadline = Clock::now() + patience;
    while (bed_->dropped_at_router("h") == dropped_before && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(bed_->dropped_at_router("h"), dropped_before);
    EXPECT_FALSE(host->log->saw(kind<ev::Connecting>));

    host->command(command::SubmitAnswer{answer->text});
    auto asking = host->log->wait_for(kind<ev::AwaitingApproval>);
    auto waiting = viewer->log->wait_for(kind<ev::AwaitingHost>);
    ASSERT_TRUE(asking && waiting);
    EXPECT_EQ(asking->sas, waiting->sas);
    host->command(command::Approve{0x0F});
    auto host_active = host->log->wait_for(kind<ev::Active>);
    auto viewer_active = viewer->log->wait_for(kind<ev::Active>);
    ASSERT_TRUE(host_active && viewer_active);
    EXPECT_EQ(viewer_active->permissions, 0x0F);
    EXPECT_EQ(host->log->all_of(kind<ev::AnswerRejected>).size(), 1u);

    viewer->command(command::Close{});
    EXPECT_EQ(viewer->closed_reason(), "");
    EXPECT_EQ(host->closed_reason(), "");
}

// The host user's decision, as both sides see it: view is always granted with any approval.
TEST_F(SessionE2eTest, HostDecisionsReachBothSides) {
    open_host_and_viewer();
    struct Case {
        const char* name;
        std::optional<std::uint8_t> approve;  // nothing: reject
        std::uint8_t permissions;
        const char* reason;  // of both sides' Closed
    };
    const Case cases[] = {
        {"approve without control", std::uint8_t{0x00}, 0x01, ""},
        {"approve control and clipboard", std::uint8_t{0x06}, 0x07, ""},
        {"reject", std::nullopt, 0, "CONN_PEER_REJECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = start_host(host_ns_, config("Host"));
        auto ready = host->log->wait_for(kind<ev::InviteReady>);
        ASSERT_TRUE(ready);
        auto viewer = start_viewer(viewer_ns_, viewer_config(ready->text));
        ASSERT_TRUE(host->log->wait_for(kind<ev::AwaitingApproval>));
        if (c.approve) {
            host->command(command::Approve{*c.approve});
            auto host_active = host->log->wait_for(kind<ev::Active>);
            auto viewer_active = viewer->log->wait_for(kind<ev::Active>);
            ASSERT_TRUE(host_active && viewer_active);
            EXPECT_EQ(host_active->permissions, c.permissions);
            EXPECT_EQ(viewer_active->permissions, c.permissions);
            EXPECT_EQ(viewer_active->text, "Host");
            host->command(command::Close{});
        } else {
            host->command(command::Reject{});
        }
        EXPECT_EQ(viewer->closed_reason(), c.reason);
        EXPECT_EQ(host->closed_reason(), c.reason);
        EXPECT_EQ(viewer->log->saw(kind<ev::Active>), c.approve.has_value());
    }
}

// Figures for the report, printed, never asserted: from viewer_start to the viewer's Active on
// two hosts of one LAN, with the unattended password and no STUN server.
TEST_F(SessionE2eTest, PasswordAdmitsAtOnceOnALan) {
    const auto hosts = bed_->add_lan_pair("lan", 50);
    auto store = store_with("correct horse battery");
    ASSERT_TRUE(store);
    constexpr int runs = 5;
    std::vector<double> milliseconds;
    for (int run = 0; run < runs; ++run) {
        auto host_config = base_config("Host", {});
        host_config.unattended_store = *store;
        auto host = start_host(hosts.first, host_config);
        auto ready = host->log->wait_for(kind<ev::InviteReady>);
        ASSERT_TRUE(ready);
        auto viewer_cfg = base_config("Viewer", {});
        viewer_cfg.invite_code = ready->text;
        viewer_cfg.password = "correct horse battery";
        auto viewer = start_viewer(hosts.second, viewer_cfg);
        auto viewer_active = viewer->log->wait_for(kind<ev::Active>);
        auto host_active = host->log->wait_for(kind<ev::Active>);
        ASSERT_TRUE(viewer_active && host_active);
        EXPECT_EQ(viewer_active->permissions, 0x0F);
        EXPECT_EQ(host_active->permissions, 0x0F);
        EXPECT_FALSE(host->log->saw(kind<ev::AwaitingApproval>));
        EXPECT_EQ(viewer->log->all_of(kind<ev::NetworkInfo>).at(0).nat, net::NatType::Unknown);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(viewer_active->at - viewer->started_at)
                .count());
        viewer->command(command::Close{});
        EXPECT_EQ(host->closed_reason(), "");
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf(
        "viewer_start to Active on a LAN, password, no STUN: median %.1f ms (min %.1f, "
        "max %.1f, %d runs)\n",
        milliseconds[runs / 2], milliseconds.front(), milliseconds.back(), runs);
    RecordProperty("lan_active_median_ms", std::to_string(milliseconds[runs / 2]));
}

// A viewer whose invite is unusable ends after Preparing without sending a single packet; one
// pinned to another host's fingerprint reaches the network and stops at the host's certificate.
TEST_F(SessionE2eTest, InviteProblemsEndTheViewerAndOnlyAUsableOneSendsAnything) {
    open_host_and_viewer();
    bed_->count_outgoing(viewer_ns_);
    auto host = start_host(host_ns_, config("Host"));
    auto ready = host->log->wait_for(kind<ev::InviteReady>);
    ASSERT_TRUE(ready);
    auto invite = codes::decode_invite(ready->text);
    ASSERT_TRUE(invite);
    auto expired = *invite;
    expired.expires_at = codes::unix_now() - 1;
    auto pinned_elsewhere = *invite;
    pinned_elsewhere.host_fingerprint[0] ^= 0xFF;

    struct Case {
        const char* name;
        std::string code;
        const char* reason;
        bool sends;
    };
    const Case cases[] = {
        {"expired", codes::encode_invite(expired), "CONN_CODE_EXPIRED", false},
        {"malformed", "HD1-NOT-A-CODE", "CONN_CODE_INVALID", false},
        {"another host's fingerprint", codes::encode_invite(pinned_elsewhere),
         "CONN_IDENTITY_MISMATCH", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed_->reset_outgoing(viewer_ns_);
        auto viewer = start_viewer(viewer_ns_, viewer_config(c.code));
        EXPECT_EQ(viewer->closed_reason(), c.reason);
        const auto events = viewer->log->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, kind<ev::Preparing>);
        if (!c.sends) {
            EXPECT_EQ(events.size(), 2u);  // Preparing, Closed
            EXPECT_EQ(bed_->outgoing(viewer_ns_), 0u);
        } else {
            EXPECT_TRUE(viewer->log->saw(kind<ev::Connecting>));
            EXPECT_GT(bed_->outgoing(viewer_ns_), 0u);
        }
    }
    host->command(command::Close{});
    EXPECT_EQ(host->closed_reason(), "");
}

// A viewer that punches and finishes the QUIC handshake but never opens the control stream: it
// holds the connection until the host ends it. Resolves with whether it connected.
asio::awaitable<void> silent_viewer(codes::InviteCode invite,
                                    std::shared_ptr<std::promise<bool>> connected) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = net::open_session_socket(executor);
    auto identity = identity::load_or_create_identity(identity::Role::Viewer, false);
    if (!socket || !identity) {
        connected->set_value(false);
        co_return;
    }
    const net::PunchTargets targets(addresses_of(invite));
    auto path = co_await net::punch(*socket, targets, invite.session_id, invite.punch_key,
                                    net::PunchRole::Viewer, patience);
    if (!path) {
        connected->set_value(false);
        co_return;
    }
    auto endpoint = net::create_endpoint(executor, std::move(*socket), *identity);
    if (!endpoint) {
        connected->set_value(false);
        co_return;
    }
    auto connection = co_await (*endpoint)->connect(*path, invite.host_fingerprint);
    connected->set_value(connection.has_value());
    if (connection) {
        // Returns once the host has closed the connection.
        [[maybe_unused]] auto stream = co_await connection->accept_bidi();
    }
    co_await (*endpoint)->close();
}

TEST_F(SessionE2eTest, ViewerThatSendsNothingTimesTheHostOut) {
    open_host_and_viewer();
    auto host_config = config("Host");
    host_config.handshake_timeout = 1s;
    auto host = start_host(host_ns_, host_config);
    auto ready = host->log->wait_for(kind<ev::InviteReady>);
    ASSERT_TRUE(ready);
    auto invite = codes::decode_invite(ready->text);
    ASSERT_TRUE(invite);

    auto connected = std::make_shared<std::promise<bool>>();
    auto connected_result = connected->get_future();
    auto done = std::make_shared<std::promise<void>>();
    auto viewer_done = done->get_future();
    asio::co_spawn(asio::make_strand(in(viewer_ns_)), silent_viewer(*invite, connected),
                   [done](std::exception_ptr) { done->set_value(); });
    ASSERT_EQ(connected_result.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(connected_result.get());

    EXPECT_EQ(host->closed_reason(), "CONN_TIMEOUT");
    EXPECT_TRUE(host->log->saw(kind<ev::Connecting>));
    EXPECT_FALSE(host->log->saw(kind<ev::AwaitingApproval>));
    EXPECT_EQ(viewer_done.wait_for(patience), std::future_status::ready);
}

// A varnik-cli peer killed in the middle of an active session: the session of this process, with
// a short idle timeout and frequent keep-alives, ends with CONN_LOST.
TEST_F(SessionE2eTest, KilledPeerProcessIsLostWithinTheIdleTimeout) {
    open_host_and_viewer();
    net::TransportOptions transport;
    transport.idle_timeout = 1500ms;
    transport.keep_alive = 300ms;
    for (const bool kill_viewer : {true, false}) {
        SCOPED_TRACE(kill_viewer ? "viewer killed" : "host killed");
        std::unique_ptr<RunningSession> session;
        std::unique_ptr<LineProcess> peer;
        if (kill_viewer) {
            auto host_config = config("Host");
            host_config.transport = transport;
            session = start_host(host_ns_, host_config);
            auto ready = session->log->wait_for(kind<ev::InviteReady>);
            ASSERT_TRUE(ready);
            std::vector<std::string> args = {"connect", "--name", "ViewerPc"};
            for (const auto& option : cli_stun_options()) {
                args.push_back(option);
            }
            args.push_back(ready->text);
            peer = cli(viewer_ns_, args);
            ASSERT_TRUE(session->log->wait_for(kind<ev::AwaitingApproval>)) << peer->output();
            session->command(command::Approve{0});
        } else {
            std::vector<std::string> args = {"host", "--name", "HostPc", "--approve", "view"};
            for (const auto& option : cli_stun_options()) {
                args.push_back(option);
            }
            peer = cli(host_ns_, args);
            auto invite = peer->wait_for_line("invite code: ", patience);
            ASSERT_TRUE(invite) << peer->output();
            auto viewer_cfg = viewer_config(*invite);
            viewer_cfg.transport = transport;
            session = start_viewer(viewer_ns_, viewer_cfg);
        }
        ASSERT_TRUE(session->log->wait_for(kind<ev::Active>)) << peer->output();
        ASSERT_TRUE(peer->wait_for_line("active with ", patience)) << peer->output();
        // The connection carries traffic right before the kill.
        peer->send_line("still here");
        auto text = session->log->wait_for(kind<ev::Text>);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text, "still here");

        peer->kill(SIGKILL);
        EXPECT_EQ(session->closed_reason(), "CONN_LOST");
    }
}

// Waits until `log` holds at least `count` events of kind `k`.
bool wait_for_count(EventLog& log, std::size_t k, std::size_t count) {
    const auto deadline = Clock::now() + patience;
    while (log.all_of(k).size() < count) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// An active session whose path is cut: both sides report that nothing arrives, with the seconds
// growing, long before the idle timeout ends the connection; once the path carries packets again
// both sides report the peer back and the session goes on. A quiet but healthy session, with
// nothing but keep-alives on the wire, is never reported silent.
TEST_F(SessionE2eTest, CutPathIsReportedSilentAndBackWhileAQuietOneIsNot) {
    open_host_and_viewer();
    net::TransportOptions transport;
    transport.keep_alive = 1s;
    transport.idle_timeout = 30s;
    auto host_config = config("Host");
    host_config.transport = transport;
    host_config.peer_silence_after = 2500ms;
    auto host = start_host(host_ns_, host_config);
    auto ready = host->log->wait_for(kind<ev::InviteReady>);
    ASSERT_TRUE(ready);
    auto viewer_cfg = viewer_config(ready->text);
    viewer_cfg.transport = transport;
    viewer_cfg.peer_silence_after = 2500ms;
    auto viewer = start_viewer(viewer_ns_, viewer_cfg);
    ASSERT_TRUE(host->log->wait_for(kind<ev::AwaitingApproval>));
    host->command(command::Approve{0});
    ASSERT_TRUE(host->log->wait_for(kind<ev::Active>));
    ASSERT_TRUE(viewer->log->wait_for(kind<ev::Active>));

    // Nothing but keep-alives for three times the silence limit.
    std::this_thread::sleep_for(7500ms);
    EXPECT_FALSE(host->log->saw(kind<ev::PeerSilent>));
    EXPECT_FALSE(viewer->log->saw(kind<ev::PeerSilent>));

    // The viewer's router drops every datagram it would forward, both ways.
    auto& namespaces = bed_->namespaces();
    namespaces.exec("rv", {"iptables", "-I", "FORWARD", "1", "-p", "udp", "-j", "DROP"});
    for (auto* side : {host.get(), viewer.get()}) {
        ASSERT_TRUE(wait_for_count(*side->log, kind<ev::PeerSilent>, 2));
        const auto silent = side->log->all_of(kind<ev::PeerSilent>);
        EXPECT_GE(silent[0].seconds, 2u);
        EXPECT_GT(silent[1].seconds, silent[0].seconds);
        EXPECT_FALSE(side->log->saw(kind<ev::PeerBack>));
    }

    namespaces.exec("rv", {"iptables", "-D", "FORWARD", "1"});
    for (auto* side : {host.get(), viewer.get()}) {
        ASSERT_TRUE(side->log->wait_for(kind<ev::PeerBack>));
        EXPECT_FALSE(side->log->saw(kind<ev::Closed>));
    }
    host->command(command::SendText{"still here"});
    auto text = viewer->log->wait_for(kind<ev::Text>);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "still here");
    viewer->command(command::Close{});
    EXPECT_EQ(host->closed_reason(), "");
}

// The same with the shipped transport, between two varnik-cli processes: a session with nothing
// but keep-alives on the wire stays quiet for longer than the silence limit without a word, a cut
// path is reported once on each side (not once a second) and so is its return.
TEST_F(SessionE2eTest, CliReportsACutPathOnceAndItsReturnButNotAQuietSession) {
    open_host_and_viewer();
    std::vector<std::string> host_args = {"host", "--name", "HostPc", "--approve", "view"};
    std::vector<std::string> viewer_args = {"connect", "--name", "ViewerPc"};
    for (const auto& option : cli_stun_options()) {
        host_args.push_back(option);
        viewer_args.push_back(option);
    }
    auto host = cli(host_ns_, host_args);
    auto invite = host->wait_for_line("invite code: ", patience);
    ASSERT_TRUE(invite) << host->output();
    viewer_args.push_back(*invite);
    auto viewer = cli(viewer_ns_, viewer_args);
    ASSERT_TRUE(host->wait_for_line("active with ", patience)) << host->output();
    ASSERT_TRUE(viewer->wait_for_line("active with ", patience)) << viewer->output();

    // Longer than the 20 s limit, and than two 15 s keep-alive intervals.
    std::this_thread::sleep_for(35s);
    for (auto* side : {host.get(), viewer.get()}) {
        EXPECT_FALSE(side->wait_for_line("connection", 0ms)) << side->output();
    }

    auto& namespaces = bed_->namespaces();
    namespaces.exec("rv", {"iptables", "-I", "FORWARD", "1", "-p", "udp", "-j", "DROP"});
    for (auto* side : {host.get(), viewer.get()}) {
        auto unstable = side->wait_for_line("connection unstable: nothing from the peer for ",
                                            patience);
        ASSERT_TRUE(unstable && unstable->ends_with(" s")) << side->output();
        EXPECT_GE(std::stoi(*unstable), 20) << *unstable;
    }
    std::this_thread::sleep_for(3s);  // the count goes on, the output does not
    namespaces.exec("rv", {"iptables", "-D", "FORWARD", "1"});
    for (auto* side : {host.get(), viewer.get()}) {
        ASSERT_TRUE(side->wait_for_line("connection: data flows again", patience))
            << side->output();
        const auto lines = side->lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with("connection");
                                }),
                  2)
            << side->output();
    }
    viewer->send_line("/quit");
    EXPECT_EQ(viewer->wait_for_exit(patience), 0) << viewer->output();
    EXPECT_EQ(host->wait_for_exit(patience), 0) << host->output();
}

// Runs the coroutine `body` starts on `executor` and returns its value. (Not asio::use_future: its
// completion starts asio's process-wide system thread pool, which would then count as threads
// left behind.)
template <typename F>
auto run_on(asio::any_io_executor executor, F body) {
    using Value = typename decltype(body())::value_type;
    auto done = std::make_shared<std::promise<Value>>();
    auto result = done->get_future();
    asio::co_spawn(executor, std::move(body), [done](std::exception_ptr failure, Value value) {
        if (failure) {
            done->set_exception(failure);
        } else {
            done->set_value(std::move(value));
        }
    });
    return result.get();
}

// A peer that only punches: it answers the other side's probes and then keeps its socket open
// without ever speaking QUIC, which holds the other side in its connecting step.
class PunchOnlyPeer {
  public:
    explicit PunchOnlyPeer(asio::any_io_executor executor) : executor_(std::move(executor)) {
        socket_ = run_on(executor_, []() -> asio::awaitable<std::optional<asio::ip::udp::socket>> {
            auto opened = net::open_session_socket(co_await asio::this_coro::executor);
            if (!opened) {
                co_return std::nullopt;
            }
            co_return std::move(*opened);
        });
    }

    ~PunchOnlyPeer() {
        if (socket_) {
            // Closing on its own thread ends a punch still waiting for probes.
            run_on(executor_, [this]() -> asio::awaitable<bool> {
                socket_->close();
                co_return true;
            });
        }
        if (punched_.valid()) {
            punched_.wait();
        }
    }

    PunchOnlyPeer(const PunchOnlyPeer&) = delete;
    PunchOnlyPeer& operator=(const PunchOnlyPeer&) = delete;

    bool ok() const { return socket_.has_value(); }
    std::uint16_t port() const { return net::local_port(*socket_); }

    void punch(const codes::InviteCode& invite, net::PunchRole role,
               std::vector<asio::ip::udp::endpoint> targets) {
        targets_.set(std::move(targets));
        auto found = std::make_shared<std::promise<bool>>();
        punched_ = found->get_future();
        asio::co_spawn(
            executor_,
            [this, invite, role]() -> asio::awaitable<bool> {
                auto path = co_await net::punch(*socket_, targets_, invite.session_id,
                                                invite.punch_key, role, patience);
                co_return path.has_value();
            },
            [found](std::exception_ptr, bool punched) { found->set_value(punched); });
    }

    // Whether punching found the other side, waiting for it.
    bool punched() {
        return punched_.valid() && punched_.wait_for(patience) == std::future_status::ready &&
               punched_.get();
    }

  private:
    asio::any_io_executor executor_;
    std::optional<asio::ip::udp::socket> socket_;
    net::PunchTargets targets_;
    std::future<bool> punched_;
};

struct Footprint {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    friend bool operator==(const Footprint&, const Footprint&) = default;
};

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
    return out << f.threads << " threads, " << f.descriptors << " descriptors";
}

Footprint footprint() {
    return {entries_in("/proc/self/task"), entries_in("/proc/self/fd")};
}

// session_close in each phase ends the closing side without a reason; afterwards this process has
// the threads and descriptors it had before, and no UDP socket is left in either namespace.
TEST_F(SessionE2eTest, CloseInEveryPhaseEndsWithoutReasonAndLeavesNothingBehind) {
    open_host_and_viewer();
    // LAN advertisement and discovery on, as in the product: their sockets must go too.
    auto with_lan = [](SessionConfig c) {
        c.lan_discovery = true;
        return c;
    };
    auto waiting_host = [&](bool upnp = false) {
        auto host_config = with_lan(config("Host"));
        host_config.upnp_enabled = upnp;
        auto host = start_host(host_ns_, host_config);
        auto ready = host->log->wait_for(kind<ev::InviteReady>);
        return std::pair{std::move(host), ready ? ready->text : std::string()};
    };
    auto active_pair = [&](bool host_closes) {
        auto [host, invite] = waiting_host();
        auto viewer = start_viewer(viewer_ns_, with_lan(viewer_config(invite)));
        ASSERT_TRUE(host->log->wait_for(kind<ev::AwaitingApproval>));
        host->command(command::Approve{0x0F});
        ASSERT_TRUE(host->log->wait_for(kind<ev::Active>));
        ASSERT_TRUE(viewer->log->wait_for(kind<ev::Active>));
        (host_closes ? host : viewer)->command(command::Close{});
        EXPECT_EQ(host->closed_reason(), "");
        EXPECT_EQ(viewer->closed_reason(), "");
    };
    // One whole session first: what the run time and the libraries set up once and keep (the
    // resolver's thread, TLS and random state) belongs to the baseline; growth after it is a leak.
    active_pair(true);
    const auto before = footprint();

    {
        SCOPED_TRACE("host preparing");
        auto host = start_host(host_ns_, with_lan(config("Host")));
        host->command(command::Close{});
        EXPECT_EQ(host->closed_reason(), "");
    }
    {
        SCOPED_TRACE("host waiting for its viewer, with UPnP (no gateway answers)");
        auto [host, invite] = waiting_host(true);
        ASSERT_FALSE(invite.empty());
        // The session socket and the LAN responder's; both must be gone at the end.
        EXPECT_EQ(bed_->udp_sockets(host_ns_), 2u);
        host->command(command::Close{});
        EXPECT_EQ(host->closed_reason(), "");
    }
    {
        SCOPED_TRACE("viewer preparing");
        auto [host, invite] = waiting_host();
        auto viewer = start_viewer(viewer_ns_, with_lan(viewer_config(invite)));
        viewer->command(command::Close{});
        EXPECT_EQ(viewer->closed_reason(), "");
        host->command(command::Close{});
        EXPECT_EQ(host->closed_reason(), "");
    }
    {
        SCOPED_TRACE("viewer finding its path");
        auto [host, invite_text] = waiting_host();
        auto invite = codes::decode_invite(invite_text);
        ASSERT_TRUE(invite);
        // An address where nobody answers: the viewer punches until it is closed.
        invite->candidates = {
            {net::CandidateKind::Reflexive, {asio::ip::make_address("203.0.113.99"), 40000}}};
        auto viewer =
            start_viewer(viewer_ns_, with_lan(viewer_config(codes::encode_invite(*invite))));
        ASSERT_TRUE(viewer->log->wait_for(kind<ev::AnswerReady>));
        viewer->command(command::Close{});
        EXPECT_EQ(viewer->closed_reason(), "");
        EXPECT_FALSE(viewer->log->saw(kind<ev::Connecting>));
        host->command(command::Close{});
        EXPECT_EQ(host->closed_reason(), "");
    }
    {
        SCOPED_TRACE("host connecting");
        auto [host, invite_text] = waiting_host();
        auto invite = codes::decode_invite(invite_text);
        ASSERT_TRUE(invite);
        PunchOnlyPeer viewer(in(viewer_ns_));
        ASSERT_TRUE(viewer.ok());
        viewer.punch(*invite, net::PunchRole::Viewer, addresses_of(*invite));
        ASSERT_TRUE(viewer.punched());
        ASSERT_TRUE(host->log->wait_for(kind<ev::Connecting>));
        host->command(command::Close{});
        EXPECT_EQ(host->closed_reason(), "");
    }
    {
        SCOPED_TRACE("viewer connecting");
        PunchOnlyPeer host(in(host_ns_));
        ASSERT_TRUE(host.ok());
        identity::Fingerprint nobody{};
        auto invite = codes::make_invite(nobody,
                                         {{net::CandidateKind::Reflexive,
                                           {asio::ip::make_address("203.0.113.10"), host.port()}}},
                                         codes::unix_now(), 600);
        ASSERT_TRUE(invite);
        host.punch(*invite, net::PunchRole::Host, {});
        auto viewer =
            start_viewer(viewer_ns_, with_lan(viewer_config(codes::encode_invite(*invite))));
        ASSERT_TRUE(host.punched());
        ASSERT_TRUE(viewer->log->wait_for(kind<ev::Connecting>));
        viewer->command(command::Close{});
        EXPECT_EQ(viewer->closed_reason(), "");
    }
    for (const bool host_closes : {true, false}) {
        SCOPED_TRACE(host_closes ? "host deciding" : "viewer awaiting the host");
        auto [host, invite] = waiting_host();
        auto viewer = start_viewer(viewer_ns_, with_lan(viewer_config(invite)));
        ASSERT_TRUE(host->log->wait_for(kind<ev::AwaitingApproval>));
        ASSERT_TRUE(viewer->log->wait_for(kind<ev::AwaitingHost>));
        (host_closes ? host : viewer)->command(command::Close{});
        // The other side sees a refusal, or its viewer vanishing while it decides.
        EXPECT_EQ(host->closed_reason(), host_closes ? "" : "CONN_LOST");
        EXPECT_EQ(viewer->closed_reason(), host_closes ? "CONN_PEER_REJECTED" : "");
    }
    for (const bool host_closes : {true, false}) {
        SCOPED_TRACE(host_closes ? "active, host closes" : "active, viewer closes");
        active_pair(host_closes);
    }

    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(bed_->udp_sockets(host_ns_), 0u);
    EXPECT_EQ(bed_->udp_sockets(viewer_ns_), 0u);
}

// Five wrong unattended passwords in a row lock unattended access of the process: the right one
// is then refused too, exactly like a wrong one. One host session serves one viewer, so every
// attempt meets a new host session of this process. Must stay the last test: the lock-out lasts a
// minute.
TEST_F(SessionE2eTest, FiveWrongPasswordsLockOutEvenTheRightOne) {
    const auto hosts = bed_->add_lan_pair("lan", 50);
    const std::string right = "correct horse battery";
    auto store = store_with(right);
    ASSERT_TRUE(store);
    struct Attempt {
        std::string password;
        bool admitted;
    };
    std::vector<Attempt> attempts = {{right, true}};  // the password is right, and resets the count
    for (unsigned i = 0; i < lockout_failures; ++i) {
        attempts.push_back({"wrong password " + std::to_string(i), false});
    }
    attempts.push_back({right, false});
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        auto host_config = base_config("Host", {});
        host_config.unattended_store = *store;
        auto host = start_host(hosts.first, host_config);
        auto ready = host->log->wait_for(kind<ev::InviteReady>);
        ASSERT_TRUE(ready);
        auto viewer_cfg = base_config("Viewer", {});
        viewer_cfg.invite_code = ready->text;
        viewer_cfg.password = attempts[i].password;
        auto viewer = start_viewer(hosts.second, viewer_cfg);
        if (attempts[i].admitted) {
            auto active = viewer->log->wait_for(kind<ev::Active>);
            ASSERT_TRUE(active);
            EXPECT_EQ(active->permissions, 0x0F);
            viewer->command(command::Close{});
            EXPECT_EQ(host->closed_reason(), "");
        } else {
            EXPECT_EQ(viewer->closed_reason(), "CONN_PEER_REJECTED");
            EXPECT_EQ(host->closed_reason(), "CONN_PEER_REJECTED");
        }
        EXPECT_FALSE(host->log->saw(kind<ev::AwaitingApproval>));
    }
}

}  // namespace
}  // namespace varnik::session
