// Screen sharing end to end: a host session captures a private Xvfb display and streams it to a
// viewer session on another host of a LAN built in network namespaces; the viewer's picture is
// composed from its updates the way the screen view draws them and compared with what is on the
// host's screen. Needs root, ip and Xvfb; skipped otherwise.

#include <signal.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "e2e/nat_bed.hpp"
#include "e2e/running_session.hpp"
#include "e2e/viewer_screen.hpp"
#include "support/log_capture.hpp"
#include "support/x_server.hpp"

namespace varnik::session {
namespace {

using namespace e2e_sessions;
using e2e::NatBed;
using e2e_ns::NamespaceThread;
using varnik::testing::find_program;
using varnik::testing::Painter;
using varnik::testing::ScopedEnv;
using varnik::testing::TempDir;
using varnik::testing::XServer;

constexpr auto patience = 30s;  // the most any step may take before the test fails
constexpr std::uint16_t screen_width = 640;
constexpr std::uint16_t screen_height = 480;

class ScreenE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        auto xvfb = find_program("Xvfb");
        if (!xvfb || !e2e_ns::on_path("ip")) {
            GTEST_SKIP() << "Xvfb or ip is not installed (./x test installs them)";
        }
        log::init();
        bed_ = std::make_unique<NatBed>("scr");
        if (!bed_->try_start()) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        std::tie(host_ns_, viewer_ns_) = bed_->add_lan_pair("lan", 41);

        const auto size = std::to_string(screen_width) + "x" + std::to_string(screen_height);
        auto started = XServer::start(
            {xvfb->string(), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"},
            dir_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        // The host session's capture thread opens the display named here.
        display_.emplace("DISPLAY", server_->display());
        Painter painter(server_->display());
        ASSERT_TRUE(painter.ok());
        painter.put_image(0, 0, screen_width, screen_height, picture_);
        painter.sync();
    }

    void TearDown() override {
        host_.reset();
        viewer_.reset();
        threads_.clear();
        server_.reset();
        bed_.reset();
    }

    asio::any_io_executor in(const std::string& where) {
        auto& thread = threads_[where];
        if (!thread) {
            thread = std::make_unique<NamespaceThread>(bed_->name(where));
        }
        return thread->io().get_executor();
    }

    static SessionConfig config(const std::string& name, bool h264) {
        SessionConfig c;
        c.device_name = name;
        c.stun_servers = {};
        c.upnp_enabled = false;
        c.lan_discovery = false;
        c.persist_identity = false;
        c.h264_enabled = h264;
        return c;
    }

    // A host and a viewer, active with view permission; the host shares its screen. False (with
    // a test failure) when they did not get there.
    bool share(bool host_h264, bool viewer_h264) {
        host_ = std::make_unique<RunningSession>(RunningSession::Role::Host, in(host_ns_),
                                                 config("Host", host_h264));
        auto ready = host_->log->wait_for(kind<ev::InviteReady>);
        if (!ready) {
            ADD_FAILURE() << "no invite";
            return false;
        }
        auto viewer_config = config("Viewer", viewer_h264);
        viewer_config.invite_code = ready->text;
        viewer_ = std::make_unique<RunningSession>(
            RunningSession::Role::Viewer, in(viewer_ns_), std::move(viewer_config),
            [screen = screen_](const SessionEvent& e) { screen->on_event(e); });
        if (!host_->log->wait_for(kind<ev::AwaitingApproval>)) {
            ADD_FAILURE() << "the viewer did not reach the host";
            return false;
        }
        host_->command(command::Approve{0x00});
        if (!host_->log->wait_for(kind<ev::Active>) || !viewer_->log->wait_for(kind<ev::Active>)) {
            ADD_FAILURE() << "the sessions did not become active";
            return false;
        }
        host_->command(command::ScreenShareStart{});
        return true;
    }

    std::optional<test::LogCapture> log_;
    const std::vector<std::uint8_t> picture_ = test_picture(screen_width, screen_height);
    std::shared_ptr<ViewerScreen> screen_ = std::make_shared<ViewerScreen>();
    TempDir dir_;
    std::unique_ptr<NatBed> bed_;
    std::map<std::string, std::unique_ptr<NamespaceThread>> threads_;
    std::string host_ns_;
    std::string viewer_ns_;
    std::optional<XServer> server_;
    std::optional<ScopedEnv> display_;
    std::unique_ptr<RunningSession> host_;
    std::unique_ptr<RunningSession> viewer_;
};

struct Encoding {
    const char* name;
    bool host_h264;
    bool viewer_h264;
    bool expect_video;  // decoded pictures rather than JPEG bands
};

class ScreenEncodingTest : public ScreenE2eTest, public ::testing::WithParamInterface<Encoding> {};

// The viewer's composed picture converges on the host's screen: as JPEG bands when either side
// leaves H.264 out (the host follows the viewer's announcement), as decoded H.264 otherwise.
TEST_P(ScreenEncodingTest, ViewerPictureMatchesTheHostScreen) {
    const auto& encoding = GetParam();
    ASSERT_TRUE(share(encoding.host_h264, encoding.viewer_h264));
    const double measured = screen_->wait_for_match(picture_);
    EXPECT_GE(measured, wanted_psnr_db);
    std::cout << "[ figure   ] " << encoding.name << ": PSNR " << measured << " dB after "
              << screen_->tiles() << " tiles and " << screen_->images() << " pictures\n";
    if (encoding.expect_video) {
        EXPECT_GT(screen_->images(), 0u);
        EXPECT_EQ(screen_->tiles(), 0u);
    } else {
        EXPECT_GT(screen_->tiles(), 0u);
        EXPECT_EQ(screen_->images(), 0u);
        EXPECT_EQ(screen_->bad_tiles(), 0u);
    }
    EXPECT_FALSE(host_->log->saw(kind<ev::Closed>));
    EXPECT_FALSE(viewer_->log->saw(kind<ev::Closed>));
}

INSTANTIATE_TEST_SUITE_P(Encodings, ScreenEncodingTest,
                         ::testing::Values(Encoding{"bands", false, true, false},
                                           Encoding{"bands_viewer_without_h264", true, false,
                                                    false},
                                           Encoding{"h264", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The X server goes away under a running share: the host says so and keeps trying, and the
// session itself carries on (chat still passes both ways).
TEST_F(ScreenE2eTest, LosingTheDisplayKeepsTheSessionAlive) {
    // Kept until the sessions are gone: their threads log into it.
    log_.emplace();
    const auto& log = *log_;
    ASSERT_TRUE(share(false, false));
    ASSERT_GE(screen_->wait_for_match(picture_), wanted_psnr_db);

    server_->stop(SIGKILL);
    for (const auto limit = Clock::now() + patience;
         log.count("capture failed; reopening") < 2 && Clock::now() < limit;) {
        std::this_thread::sleep_for(100ms);
    }
    // More than once: after the failed reopen it keeps trying.
    EXPECT_GE(log.count("capture failed; reopening"), 2u) << log.text();

    viewer_->command(command::SendText{"still there?"});
    host_->command(command::SendText{"yes"});
    auto to_host = host_->log->wait_for(kind<ev::Text>);
    auto to_viewer = viewer_->log->wait_for(kind<ev::Text>);
    ASSERT_TRUE(to_host && to_viewer);
    EXPECT_EQ(to_host->text, "still there?");
    EXPECT_EQ(to_viewer->text, "yes");
    EXPECT_FALSE(host_->log->saw(kind<ev::Closed>));
    EXPECT_FALSE(viewer_->log->saw(kind<ev::Closed>));

    // Stopping the share ends the capture thread that is still retrying.
    host_->command(command::ScreenShareStop{});
    host_->command(command::Close{});
    EXPECT_EQ(host_->closed_reason(), "");
    EXPECT_EQ(viewer_->closed_reason(), "");
}

}  // namespace
}  // namespace varnik::session
