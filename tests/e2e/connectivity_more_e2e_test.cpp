// More of the connectivity code against real NATs and real third-party tools, on the NAT bed:
// punching between two hard NATs and through lossy links, gathering with UPnP when no gateway
// answers, python3-zeroconf resolving our mDNS instance, and tshark dissecting the STUN requests
// we really send. Everything runs in namespaces the tests create and remove; needs root, skipped
// otherwise.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/line_process.hpp"
#include "e2e/nat_bed.hpp"
#include "e2e/net_peer_runner.hpp"
#include "net/candidates.hpp"
#include "net/lan_discovery.hpp"
#include "net/upnp.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using e2e::LineProcess;
using e2e::lines_of;
using e2e::NatBed;
using e2e::NatKind;
using e2e::random_hex16;
using e2e::start_peer;
using e2e_ns::on_path;
using namespace std::chrono_literals;

const std::vector<std::string> stun_servers = {"198.51.100.1:3478", "198.51.100.2:3478"};

class ConnectivityTest : public e2e::NatBedTest {
  protected:
    ConnectivityTest() : NatBedTest("conn") {}

    // Both hosts punch toward the other's router on port 40000 (masquerade keeps free ports, so
    // an easy router maps the host's 40000 to its own 40000); their outputs once both ended.
    std::pair<std::unique_ptr<LineProcess>, std::unique_ptr<LineProcess>> punch_pair(
        const std::string& host_a, const std::string& host_b, const std::string& limit_ms) {
        const auto session = random_hex16();
        const auto key = random_hex16();
        auto a =
            start_peer(*bed_, host_a,
                       {"punch", "host", "40000", session, key, limit_ms, "203.0.113.20:40000"});
        auto b =
            start_peer(*bed_, host_b,
                       {"punch", "viewer", "40000", session, key, limit_ms, "203.0.113.10:40000"});
        return {std::move(a), std::move(b)};
    }
};

// Each router gives every destination its own public port, so a probe never arrives on a port the
// other side has opened: both give up with DirectFailed when the (shortened) limit passes.
TEST_F(ConnectivityTest, HardNatFacingHardNatFailsWithDirectFailedAtTheLimit) {
    const NatKind hard{.random_ports = true};
    const auto host_a = bed_->add_nat("a", "203.0.113.10", 1, hard);
    const auto host_b = bed_->add_nat("b", "203.0.113.20", 2, hard);
    auto [a, b] = punch_pair(host_a, host_b, "2000");
    ASSERT_EQ(a->wait_for_exit(20s), 1) << a->output();
    ASSERT_EQ(b->wait_for_exit(20s), 1) << b->output();
    const std::vector<std::string> failed = {"a direct connection could not be established"};
    EXPECT_EQ(lines_of(a->output(), "error"), failed) << a->output();
    EXPECT_EQ(lines_of(b->output(), "error"), failed) << b->output();
    // The probes did cross the internet: each router turned the other's away.
    EXPECT_GT(bed_->dropped_at_router("a"), 0u);
    EXPECT_GT(bed_->dropped_at_router("b"), 0u);
}

// One datagram in five is lost on each router's internet link, both ways: the probes repeat every
// tick and the confirmation burst has three, so punching still gets through. The loss comes from
// netem where the kernel has it, otherwise from a random-drop rule on the router's forwarding.
TEST_F(ConnectivityTest, TwoEasyNatsPunchThroughWithTwentyPercentLoss) {
    const auto host_a = bed_->add_nat("a", "203.0.113.10", 1);
    const auto host_b = bed_->add_nat("b", "203.0.113.20", 2);
    bool netem = on_path("tc");
    for (const char* router : {"ra", "rb"}) {
        netem = netem && bed_->namespaces()
                                 .output_of(router, {"tc", "qdisc", "add", "dev", "wan", "root",
                                                     "netem", "loss", "20%"})
                                 .status == 0;
    }
    if (!netem) {
        for (const char* router : {"ra", "rb"}) {
            (void)bed_->namespaces().output_of(router,
                                               {"tc", "qdisc", "del", "dev", "wan", "root"});
            for (const char* direction : {"-i", "-o"}) {
                bed_->namespaces().exec(
                    router, {"iptables", "-I", "FORWARD", "1", direction, "wan", "-m", "statistic",
                             "--mode", "random", "--probability", "0.2", "-j", "DROP"});
            }
        }
    }
    auto [a, b] = punch_pair(host_a, host_b, "10000");
    ASSERT_EQ(a->wait_for_exit(30s), 0) << a->output();
    ASSERT_EQ(b->wait_for_exit(30s), 0) << b->output();
    EXPECT_EQ(lines_of(a->output(), "peer"), std::vector<std::string>{"203.0.113.20:40000"});
    EXPECT_EQ(lines_of(b->output(), "peer"), std::vector<std::string>{"203.0.113.10:40000"});

    // What netem or the drop rules (the first two) turned away; reported, not asserted: a short
    // punch carries few datagrams, and a run where chance dropped none would still be valid.
    std::uint64_t lost = 0;
    for (const char* router : {"ra", "rb"}) {
        if (netem) {
            const auto stats =
                bed_->namespaces().output_of(router, {"tc", "-s", "qdisc", "show", "dev", "wan"});
            const auto at = stats.output.find("dropped ");
            ASSERT_NE(at, std::string::npos) << stats.output;
            lost += std::stoull(stats.output.substr(at + 8));
        } else {
            const auto rules =
                bed_->namespaces().output_of(router, {"iptables", "-nvxL", "FORWARD"});
            std::istringstream lines(rules.output);
            std::string line;
            std::getline(lines, line);  // "Chain ..."
            std::getline(lines, line);  // column titles
            for (int i = 0; i < 2 && std::getline(lines, line); ++i) {
                lost += std::stoull(line);
            }
        }
    }
    std::printf("datagrams lost on the routers' links (%s): %llu\n",
                netem ? "netem" : "iptables statistic", static_cast<unsigned long long>(lost));
}

// Gathering behind a router without any IGD: the UPnP step finds nobody, adds no candidate and
// costs a bounded time on top of gathering without it.
TEST_F(ConnectivityTest, GatheringGoesOnWhenNoGatewayAnswers) {
    start_stun_servers();
    const auto host = bed_->add_nat("u", "203.0.113.10", 1);
    e2e_ns::NamespaceThread thread(bed_->name(host));

    const auto gather = [&](bool upnp, UpnpClient* client, std::optional<PortMapping>& mapping) {
        const GatherOptions options{stun_servers, upnp, false};
        GatherServices services;
        if (client != nullptr) {
            services.map_port = make_port_mapper(*client, mapping);
        }
        std::vector<net::Candidate> candidates;
        const auto start = std::chrono::steady_clock::now();
        thread.run([&]() -> asio::awaitable<void> {
            auto result = co_await gather_candidates(options, services);
            if (result) {
                candidates = std::move(result->candidates);
            }
        });
        const auto took = std::chrono::steady_clock::now() - start;
        return std::pair{candidates, std::chrono::duration_cast<std::chrono::milliseconds>(took)};
    };

    std::optional<PortMapping> unused;
    const auto [plain, plain_took] = gather(false, nullptr, unused);
    UpnpClient client;
    std::optional<PortMapping> mapping;
    const auto [with_upnp, upnp_took] = gather(true, &client, mapping);
    thread.run([&]() -> asio::awaitable<void> { co_await client.close(); });

    RecordProperty("gather_ms", static_cast<int>(plain_took.count()));
    RecordProperty("gather_with_upnp_ms", static_cast<int>(upnp_took.count()));
    std::printf("gathering: %lld ms without UPnP, %lld ms with UPnP and no gateway\n",
                static_cast<long long>(plain_took.count()),
                static_cast<long long>(upnp_took.count()));

    EXPECT_FALSE(mapping);
    ASSERT_EQ(plain.size(), 2u);  // host and reflexive
    // The same candidates, none from UPnP (the port differs: each gathering has its own socket).
    ASSERT_EQ(with_upnp.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(with_upnp[i].kind, plain[i].kind);
        EXPECT_EQ(with_upnp[i].address.address(), plain[i].address.address());
    }
    // The time is reported above, not asserted: these machines are shared and noisy.
}

// python3-zeroconf, a separate mDNS implementation, browses for our service type from the other
// host of a LAN and resolves the instance with its port, addresses and TXT strings.
TEST_F(ConnectivityTest, ZeroconfResolvesOurInstance) {
    const char* python = "/usr/bin/python3";
    if (!on_path("python3") ||
        bed_->namespaces().output_of("inet", {python, "-c", "import zeroconf"}).status != 0) {
        GTEST_SKIP() << "python3-zeroconf is not installed (./x test installs it)";
    }
    const auto [host, viewer] = bed_->add_lan_pair("l", 60);
    for (const auto& side : {host, viewer}) {
        bed_->namespaces().ip(side, {"route", "add", "224.0.0.0/4", "dev", "eth0"});
    }

    const auto script = bed_->namespaces().dir() / "resolve.py";
    std::ofstream(script) << R"(import sys, time
from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf

kind = "_varnik._udp.local."
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
found = []

class Listener(ServiceListener):
    def add_service(self, zc, type_, name): found.append(name)
    def update_service(self, zc, type_, name): pass
    def remove_service(self, zc, type_, name): pass

browser = ServiceBrowser(zc, kind, Listener())
deadline = time.monotonic() + 5
while not found and time.monotonic() < deadline:
    time.sleep(0.05)
for name in found:
    info = zc.get_service_info(kind, name, timeout=3000)
    print("instance", name)
    if info is None:
        continue
    print("server", info.server)
    print("port", info.port)
    for address in info.parsed_addresses():
        print("address", address)
    for key, value in sorted(info.properties.items()):
        print("txt", key.decode() + "=" + (value or b"").decode())
browser.cancel()
zc.close()
)";

    e2e_ns::NamespaceThread thread(bed_->name(host));
    const LanTransport transport;
    std::optional<LanAdvertisement> advertisement;
    std::string error;
    thread.run([&]() -> asio::awaitable<void> {
        const auto candidates = host_candidates(50000, false);
        auto started = start_lan_advertisement(thread.io().get_executor(), "0a1b2c3d", "Ana's PC",
                                               candidates, transport);
        if (started) {
            advertisement.emplace(std::move(*started));
        } else {
            error = started.error().text();
        }
        co_return;
    });
    ASSERT_EQ(error, "");

    const auto resolved =
        bed_->namespaces().output_of(viewer, {python, script.string(), "192.168.60.3"});
    thread.run([&]() -> asio::awaitable<void> {
        advertisement.reset();
        co_return;
    });
    ASSERT_EQ(resolved.status, 0) << resolved.output;
    EXPECT_EQ(lines_of(resolved.output, "instance"),
              std::vector<std::string>{"0a1b2c3d._varnik._udp.local."})
        << resolved.output;
    EXPECT_EQ(lines_of(resolved.output, "server"), std::vector<std::string>{"0a1b2c3d.local."})
        << resolved.output;
    EXPECT_EQ(lines_of(resolved.output, "port"), std::vector<std::string>{"50000"});
    EXPECT_EQ(lines_of(resolved.output, "address"), std::vector<std::string>{"192.168.60.2"});
    const std::vector<std::string> txt = {"id=0a1b2c3d", "name=Ana's PC", "v=1"};
    EXPECT_EQ(lines_of(resolved.output, "txt"), txt) << resolved.output;
}

// tshark captures the Binding requests net_peer really sends to coturn and dissects them (and the
// answers) as STUN without any malformed-packet or expert-error mark.
TEST_F(ConnectivityTest, TsharkDissectsOurStunRequests) {
    if (!on_path("tshark")) {
        GTEST_SKIP() << "tshark is not installed (./x test installs it)";
    }
    start_stun_servers();
    const auto host = bed_->add_nat("s", "203.0.113.10", 1);
    const auto capture = bed_->namespaces().dir() / "stun.pcap";
    // Two requests and two answers end the capture; the duration only bounds a failing run.
    LineProcess capturing(
        bed_->inside("inet", {"tshark", "-n", "-i", "br0", "-f", "udp port 3478", "-c", "4", "-a",
                              "duration:20", "-w", capture.string()}),
        {});
    ASSERT_TRUE(capturing.wait_for_line("Capturing on", 10s)) << capturing.output();

    std::vector<std::string> args = {VARNIK_NET_PEER, "stun"};
    args.insert(args.end(), stun_servers.begin(), stun_servers.end());
    const auto queried = bed_->namespaces().output_of(host, args);
    ASSERT_EQ(queried.status, 0) << queried.output;
    ASSERT_EQ(capturing.wait_for_exit(30s), 0) << capturing.output();

    const auto dissected = bed_->namespaces().output_of(
        "inet", {"tshark", "-n", "-r", capture.string(), "-d", "udp.port==3478,stun", "-V"});
    ASSERT_EQ(dissected.status, 0) << dissected.output;
    const auto& text = dissected.output;
    std::size_t requests = 0;
    for (auto at = text.find("Message Type: 0x0001 (Binding Request)"); at != std::string::npos;
         at = text.find("Message Type: 0x0001 (Binding Request)", at + 1)) {
        ++requests;
    }
    EXPECT_GE(requests, 2u) << text;  // one per server at least
    EXPECT_NE(text.find("Binding Success Response"), std::string::npos) << text;
    EXPECT_NE(text.find("Message Cookie: 2112a442"), std::string::npos) << text;
    for (const char* problem : {"Malformed", "[Expert Info (Error", "[Expert Info (Warning"}) {
        EXPECT_EQ(text.find(problem), std::string::npos) << problem << "\n" << text;
    }
}

}  // namespace
}  // namespace varnik::net
