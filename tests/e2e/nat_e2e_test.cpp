// STUN, NAT classification, candidate gathering and hole punching through real Linux NATs. Every
// test builds its own network namespaces: an "internet" with coturn STUN servers, NAT routers
// (plain masquerade is "easy", --random-fully is "hard") and one host behind each router, where
// the net_peer program runs. Nothing here touches the machine's own network; everything is
// removed again when a test ends, passed or not. Needs root and permission to create namespaces;
// skipped otherwise.

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/line_process.hpp"
#include "e2e/nat_bed.hpp"
#include "e2e/net_peer_runner.hpp"

namespace {

using namespace std::chrono_literals;
using varnik::e2e::LineProcess;
using varnik::e2e::lines_of;
using varnik::e2e::NatBed;
using varnik::e2e::NatBedTest;
using varnik::e2e::NatKind;
using varnik::e2e::random_hex16;
using varnik::e2e::run_peer;
using varnik::e2e::start_peer;
using varnik::e2e_ns::on_path;
using varnik::e2e_ns::Outcome;

class NatTest : public NatBedTest {
  protected:
    NatTest() : NatBedTest("nat") {}

    void SetUp() override {
        NatBedTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            start_stun_servers();
        }
    }
};

TEST_F(NatTest, EasyNatGivesTheRoutersAddressAndTheSamePortToBothServers) {
    const auto host = bed_->add_nat("e", "203.0.113.10", 1);
    std::vector<std::string> args = {"gather"};
    args.insert(args.end(), servers_.begin(), servers_.end());
    const auto gathered = run_peer(*bed_, host, args);
    ASSERT_EQ(gathered.status, 0) << gathered.output;

    const auto local = lines_of(gathered.output, "local");
    ASSERT_EQ(local.size(), 1u) << gathered.output;
    // Masquerade keeps the source port when it is free, as it is in a fresh namespace.
    const std::vector<std::string> expected = {"host 10.0.1.2:" + local[0],
                                               "reflexive 203.0.113.10:" + local[0]};
    EXPECT_EQ(lines_of(gathered.output, "candidate"), expected) << gathered.output;
    EXPECT_EQ(lines_of(gathered.output, "nat"), std::vector<std::string>{"easy"});
}

TEST_F(NatTest, HardNatGivesEachServerItsOwnPort) {
    const auto host = bed_->add_nat("h", "203.0.113.30", 3, NatKind{.random_ports = true});
    std::vector<std::string> args = {"stun"};
    args.insert(args.end(), servers_.begin(), servers_.end());
    const auto queried = run_peer(*bed_, host, args);
    ASSERT_EQ(queried.status, 0) << queried.output;

    const auto mapped = lines_of(queried.output, "mapped");
    ASSERT_EQ(mapped.size(), 2u) << queried.output;
    EXPECT_TRUE(mapped[0].starts_with("203.0.113.30:")) << mapped[0];
    EXPECT_TRUE(mapped[1].starts_with("203.0.113.30:")) << mapped[1];
    // --random-fully draws a port per destination; the same port twice would be a 1 in ~64000
    // coincidence.
    EXPECT_NE(mapped[0], mapped[1]);
    EXPECT_EQ(lines_of(queried.output, "nat"), std::vector<std::string>{"hard"});
}

TEST_F(NatTest, HostsBehindTwoEasyNatsPunchThrough) {
    const auto host_a = bed_->add_nat("a", "203.0.113.10", 1);
    const auto host_b = bed_->add_nat("b", "203.0.113.20", 2);
    const auto session = random_hex16();
    const auto key = random_hex16();
    // Each side targets the other's public address; masquerade keeps port 40000 on both routers.
    const auto a = start_peer(
        *bed_, host_a, {"punch", "host", "40000", session, key, "10000", "203.0.113.20:40000"});
    const auto b = start_peer(
        *bed_, host_b, {"punch", "viewer", "40000", session, key, "10000", "203.0.113.10:40000"});
    // The punch limit (10 s) ends both well within the wait.
    ASSERT_EQ(a->wait_for_exit(30s), 0) << a->output();
    ASSERT_EQ(b->wait_for_exit(30s), 0) << b->output();
    EXPECT_EQ(lines_of(a->output(), "peer"), std::vector<std::string>{"203.0.113.20:40000"});
    EXPECT_EQ(lines_of(b->output(), "peer"), std::vector<std::string>{"203.0.113.10:40000"});
}

}  // namespace
