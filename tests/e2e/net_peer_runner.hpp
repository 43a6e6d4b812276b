#pragma once

// Tests that run the net_peer program on hosts of a NAT bed: starting it, reading its
// "key value" output lines, fresh session values, and a fixture that builds the bed's internet.
// The including target defines VARNIK_NET_PEER as the program's path.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/line_process.hpp"
#include "e2e/nat_bed.hpp"

namespace varnik::e2e {

// net_peer inside a namespace of the bed, run to its end.
inline e2e_ns::Outcome run_peer(NatBed& bed, const std::string& where,
                                std::vector<std::string> args) {
    args.insert(args.begin(), VARNIK_NET_PEER);
    return bed.namespaces().output_of(where, args);
}

// net_peer started inside a namespace; its output is read as it comes.
inline std::unique_ptr<LineProcess> start_peer(NatBed& bed, const std::string& where,
                                               std::vector<std::string> args) {
    args.insert(args.begin(), VARNIK_NET_PEER);
    return std::make_unique<LineProcess>(bed.inside(where, args), std::vector<std::string>{});
}

// The values of "key value" lines of a peer's output, in order.
inline std::vector<std::string> lines_of(const std::string& output, const std::string& key) {
    std::vector<std::string> values;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + " ")) {
            values.push_back(line.substr(key.size() + 1));
        }
    }
    return values;
}

// 16 random bytes in hex: a session id or a punch key for the peers' command lines.
inline std::string random_hex16() {
    std::random_device random;
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", random() & 0xff);
        hex += byte;
    }
    return hex;
}

// A test on a NAT bed of its own with the internet built (STUN servers on request); skipped
// without root, the tools or permission to create namespaces.
class NatBedTest : public ::testing::Test {
  protected:
    // `tag` keeps the namespace names of concurrent test programs apart.
    explicit NatBedTest(std::string tag) : tag_(std::move(tag)) {}

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        for (const char* tool : {"ip", "iptables", "turnserver", "ss"}) {
            if (!e2e_ns::on_path(tool)) {
                GTEST_SKIP() << tool << " is not installed (./x test installs it)";
            }
        }
        bed_ = std::make_unique<NatBed>(tag_);
        if (!bed_->try_start()) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        bed_->build_internet();
    }

    void TearDown() override { bed_.reset(); }

    // coturn on both STUN addresses of the internet, as `servers_` names them.
    void start_stun_servers() {
        bed_->start_stun_server("198.51.100.1");
        bed_->start_stun_server("198.51.100.2");
    }

    const std::vector<std::string> servers_ = {"198.51.100.1:3478", "198.51.100.2:3478"};
    std::unique_ptr<NatBed> bed_;

  private:
    std::string tag_;
};

}  // namespace varnik::e2e
