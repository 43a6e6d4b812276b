#pragma once

// A test fixture with two monitors: Xorg with the dummy driver, DUMMY0 (1920×1080) at (0, 0) and
// DUMMY1 (1920×1080) right of it at (1920, 0), on a display of its own that DISPLAY names for
// the test's lifetime. Skips when Xorg, its dummy driver or xrandr is missing, or when the test
// does not run as root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/x_server.hpp"

namespace varnik::testing {

inline constexpr const char* xorg_dummy_config = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "AutoAddGPU" "false"
    Option "AutoBindGPU" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
    Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "1920x1080"
        Virtual 3840 1080
    EndSubSection
EndSection
)";

class XorgTwoMonitors : public ::testing::Test {
  protected:
    static constexpr std::uint32_t side_width = 1920;
    static constexpr std::uint32_t side_height = 1080;

    void SetUp() override {
        auto xorg = find_program("Xorg");
        xrandr_ = find_program("xrandr");
        if (!xorg || !xrandr_ ||
            !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
            GTEST_SKIP() << "Xorg, its dummy driver or xrandr is not installed";
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "Xorg reads a configuration file from a test folder only as root";
        }
        const auto config = dir_.path() / "xorg.conf";
        std::ofstream(config) << xorg_dummy_config;
        // -sharevts: the server neither takes nor switches a virtual terminal; the configuration
        // adds no input device and no GPU, so the machine's keyboard, mouse and graphics card
        // stay with their owner.
        auto started = XServer::start(
            {xorg->string(), "-config", config.string(), "-noreset", "-nolisten", "tcp", "-logfile",
             (dir_.path() / "xorg.log").string(), "-sharevts", "-novtswitch"},
            dir_.path() / "xorg.out");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        display_.emplace("DISPLAY", server_->display());
        xrandr({"--addmode", "DUMMY1", "1920x1080"});
        xrandr({"--output", "DUMMY1", "--mode", "1920x1080", "--right-of", "DUMMY0"});
    }

    void xrandr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), xrandr_->string());
        const auto log = dir_.path() / "xrandr.log";
        ASSERT_EQ(run_program(arguments, log), 0) << read_text(log);
    }

    TempDir dir_;
    std::optional<std::filesystem::path> xrandr_;
    std::optional<XServer> server_;
    std::optional<ScopedEnv> display_;
};

}  // namespace varnik::testing
