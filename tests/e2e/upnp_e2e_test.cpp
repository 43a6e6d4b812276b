// UPnP port mapping against a real gateway: miniupnpd runs on a router namespace between an
// "internet" namespace and a home network with one host, where our client runs. The router's
// external address (11.0.0.1, or a private 10.0.0.1 behind which a second NAT would sit) exists
// only inside these namespaces. Needs root, ip, iptables-legacy, miniupnpd and upnpc; skipped
// otherwise.

#include <regex>

#include <gtest/gtest.h>

#include "namespace_threads.hpp"
#include "net/candidates.hpp"
#include "net/receive_until.hpp"
#include "net/udp_socket.hpp"
#include "net/upnp.hpp"
#include "support/log_capture.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using net::CandidateKind;
using namespace std::chrono_literals;

constexpr const char* public_wan = "11.0.0.1";
constexpr const char* host_address = "192.168.77.2";

class UpnpGatewayTest : public ::testing::Test {
  protected:
    // The router's address on its external side, on a /24 shared with the "internet" namespace
    // at .2 of the same network.
    explicit UpnpGatewayTest(std::string wan = public_wan) : router_wan(std::move(wan)) {
        internet_address = router_wan.substr(0, router_wan.rfind('.')) + ".2";
    }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        for (const char* tool : {"ip", "iptables-legacy", "miniupnpd", "upnpc", "ss"}) {
            if (!e2e_ns::on_path(tool)) {
                GTEST_SKIP() << tool << " is not installed (./x test installs it)";
            }
        }
        bed_ = std::make_unique<e2e_ns::NamespaceBed>("up");
        if (!bed_->add("inet")) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        ASSERT_TRUE(bed_->add("rt"));
        ASSERT_TRUE(bed_->add("host"));
        bed_->link("rt", "wan0", "inet", "eth0");
        bed_->link("rt", "lan0", "host", "eth0");
        bed_->ip("rt", {"addr", "add", router_wan + "/24", "dev", "wan0"});
        bed_->ip("inet", {"addr", "add", internet_address + "/24", "dev", "eth0"});
        bed_->ip("rt", {"addr", "add", "192.168.77.1/24", "dev", "lan0"});
        bed_->ip("host", {"addr", "add", std::string(host_address) + "/24", "dev", "eth0"});
        bed_->ip("host", {"route", "add", "default", "via", "192.168.77.1"});
        bed_->exec("rt", {"sysctl", "-qw", "net.ipv4.ip_forward=1"});

        // The chains miniupnpd fills, on the legacy iptables it is built for.
        const std::vector<std::vector<std::string>> rules = {
            {"-t", "nat", "-N", "MINIUPNPD"},
            {"-t", "nat", "-A", "PREROUTING", "-i", "wan0", "-j", "MINIUPNPD"},
            {"-t", "nat", "-N", "MINIUPNPD-POSTROUTING"},
            {"-t", "nat", "-A", "POSTROUTING", "-o", "wan0", "-j", "MINIUPNPD-POSTROUTING"},
            {"-t", "nat", "-A", "POSTROUTING", "-o", "wan0", "-j", "MASQUERADE"},
            {"-N", "MINIUPNPD"},
            {"-A", "FORWARD", "-i", "wan0", "!", "-o", "wan0", "-j", "MINIUPNPD"},
        };
        for (auto rule : rules) {
            rule.insert(rule.begin(), "iptables-legacy");
            bed_->exec("rt", rule);
        }
        start_gateway();
        host_ = std::make_unique<e2e_ns::NamespaceThread>(bed_->name("host"));
    }

    void TearDown() override {
        host_.reset();
        bed_.reset();
    }

    void start_gateway() {
        const auto conf = bed_->dir() / "miniupnpd.conf";
        std::ofstream(conf) << "ext_ifname=wan0\n"
                            << ext_ip_line() << "listening_ip=lan0\n"
                            << "http_port=5000\n"
                            << "enable_upnp=yes\n"
                            << "enable_natpmp=no\n"
                            << "secure_mode=yes\n"
                            << "system_uptime=yes\n"
                            << "lease_file=" << (bed_->dir() / "upnp.leases").string() << "\n"
                            << "uuid=6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f\n"
                            << "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                            << "deny 0-65535 0.0.0.0/0 0-65535\n";
        gateway_ = bed_->start("rt",
                               {"miniupnpd", "-f", conf.string(), "-d", "-P",
                                (bed_->dir() / "miniupnpd.pid").string()},
                               "miniupnpd.log");
        // Ready when its HTTP socket listens; that takes a few milliseconds.
        for (int i = 0; i < 200; ++i) {
            if (bed_->output_of("rt", {"ss", "-Hltn", "sport", "=", ":5000"}).output.find("5000") !=
                std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        FAIL() << "miniupnpd did not start\n" << bed_->read("miniupnpd.log");
    }

    // miniupnpd takes the external address from the interface; it refuses to be told a private
    // one, so then it finds it by itself.
    virtual std::string ext_ip_line() const { return "ext_ip=" + router_wan + "\n"; }

    // The gateway's own list of mappings, as upnpc prints it from the host.
    std::string listing() { return bed_->output_of("host", {"upnpc", "-l"}).output; }

    // The lease left on the mapping of `external_port` described as "Varnik", if listed.
    std::optional<int> listed_lease(std::uint16_t external_port, std::uint16_t internal_port) {
        const std::regex line("UDP +" + std::to_string(external_port) + "->" + host_address + ":" +
                              std::to_string(internal_port) + " +'Varnik' +'' +([0-9]+)");
        std::smatch match;
        const auto text = listing();
        if (!std::regex_search(text, match, line)) {
            return std::nullopt;
        }
        return std::stoi(match[1]);
    }

    std::string router_wan;
    std::string internet_address;
    std::unique_ptr<e2e_ns::NamespaceBed> bed_;
    std::unique_ptr<e2e_ns::NamespaceThread> host_;
    pid_t gateway_ = -1;
};

// The same gateway whose own external address is private: a second router (the provider's)
// would translate again, so a mapping on this one would promise an address nobody can reach.
class DoubleNatGatewayTest : public UpnpGatewayTest {
  protected:
    DoubleNatGatewayTest() : UpnpGatewayTest("10.0.0.1") {}
    std::string ext_ip_line() const override { return {}; }
};

// Gathering with UPnP on: the Upnp candidate is the router's external address with a port the
// gateway really forwards to the session socket, until the session removes it.
TEST_F(UpnpGatewayTest, GatheringMapsThePortAndTheSessionRemovesItAtTheEnd) {
    UpnpClient client;
    std::optional<PortMapping> mapping;
    const GatherOptions options{{}, true, false};
    GatherServices services;
    services.map_port = make_port_mapper(client, mapping);

    std::optional<GatherResult> gathered;
    host_->run([&]() -> asio::awaitable<void> {
        auto result = co_await gather_candidates(options, services);
        if (result) {
            gathered.emplace(std::move(*result));
        }
    });
    ASSERT_TRUE(gathered);
    ASSERT_TRUE(mapping) << bed_->read("miniupnpd.log");
    const auto port = local_port(gathered->socket);
    const auto external = mapping->external();
    EXPECT_EQ(external.address(), make_address(router_wan));
    const std::vector<net::Candidate> expected = {
        {CandidateKind::Host, udp::endpoint(make_address(host_address), port)},
        {CandidateKind::Upnp, external}};
    EXPECT_EQ(gathered->candidates, expected);

    // The gateway lists it for our address and port, for about an hour, as "Varnik".
    const auto lease = listed_lease(external.port(), port);
    ASSERT_TRUE(lease) << listing();
    EXPECT_GT(*lease, 3500);
    EXPECT_LE(*lease, 3600);

    // A datagram from the internet to the external address and port reaches the session socket.
    const auto sent =
        bed_->output_of("inet", {"bash", "-c",
                                 "printf through-the-router > /dev/udp/" + router_wan + "/" +
                                     std::to_string(external.port())});
    ASSERT_EQ(sent.status, 0) << sent.output;
    std::string received;
    udp::endpoint from;
    host_->run([&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> buffer{};
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        const ReceiveResult result =
            co_await receive_until(gathered->socket, buffer, from, deadline);
        if (result.status == ReceiveResult::Status::Datagram) {
            received.assign(reinterpret_cast<const char*>(buffer.data()), result.size);
        }
    });
    EXPECT_EQ(received, "through-the-router");
    EXPECT_EQ(canonical_address(from).address(), make_address(internet_address));

    host_->run([&]() -> asio::awaitable<void> {
        co_await mapping->remove();
        co_await client.close();
    });
    EXPECT_FALSE(listed_lease(external.port(), port)) << listing();
    host_->run([&]() -> asio::awaitable<void> {
        gathered.reset();  // the socket belongs to the host thread's context
        co_return;
    });
}

TEST_F(UpnpGatewayTest, AMappingThatIsDroppedIsRemovedBeforeTheClientCloses) {
    UpnpClient client;
    std::optional<PortMapping> mapping;
    host_->run([&]() -> asio::awaitable<void> { mapping = co_await client.map_port(40123); });
    ASSERT_TRUE(mapping) << bed_->read("miniupnpd.log");
    const auto external = mapping->external();
    EXPECT_TRUE(listed_lease(external.port(), 40123)) << listing();

    host_->run([&]() -> asio::awaitable<void> {
        mapping.reset();  // queues the removal without waiting for it
        co_await client.close();
    });
    EXPECT_FALSE(listed_lease(external.port(), 40123)) << listing();
}

TEST_F(UpnpGatewayTest, WithoutAGatewayThereIsNoMapping) {
    bed_->stop(gateway_);
    UpnpClient client;
    bool mapped = true;
    host_->run([&]() -> asio::awaitable<void> {
        auto mapping = co_await client.map_port(40123);
        mapped = mapping.has_value();
        co_await client.close();
    });
    EXPECT_FALSE(mapped);
}

// The real gateway reports its private external address: gathering warns about the double NAT,
// asks for no mapping and goes on with the host candidate alone.
TEST_F(DoubleNatGatewayTest, PrivateExternalAddressWarnsAndMapsNothing) {
    UpnpClient client;
    std::optional<PortMapping> mapping;
    const GatherOptions options{{}, true, false};
    GatherServices services;
    services.map_port = make_port_mapper(client, mapping);

    const test::LogCapture log;
    std::optional<GatherResult> gathered;
    host_->run([&]() -> asio::awaitable<void> {
        auto result = co_await gather_candidates(options, services);
        if (result) {
            gathered.emplace(std::move(*result));
        }
        co_await client.close();
    });
    ASSERT_TRUE(gathered);
    EXPECT_FALSE(mapping);
    // miniupnpd will not tell a private address: it answers with an empty one, which counts as
    // 0.0.0.0.
    EXPECT_TRUE(log.contains("warning router has no public address (double NAT) address=0.0.0.0"))
        << log.text();
    const std::vector<net::Candidate> expected = {
        {CandidateKind::Host,
         udp::endpoint(make_address(host_address), local_port(gathered->socket))}};
    EXPECT_EQ(gathered->candidates, expected);
    // The gateway was asked for its address and for nothing else: its log names every action
    // it was asked for, and it lists no mapping.
    const auto gateway_log = bed_->read("miniupnpd.log");
    EXPECT_NE(gateway_log.find("#GetExternalIPAddress"), std::string::npos) << gateway_log;
    EXPECT_EQ(gateway_log.find("PortMapping"), std::string::npos) << gateway_log;
    EXPECT_EQ(listing().find("'Varnik'"), std::string::npos) << listing();
    host_->run([&]() -> asio::awaitable<void> {
        gathered.reset();  // the socket belongs to the host thread's context
        co_return;
    });
}

}  // namespace
}  // namespace varnik::net
