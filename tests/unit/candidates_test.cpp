/*
 * Checks how local addresses become connection candidates, from the filter over a written-out
 * interface list up to a full gathering run on a UDP socket. The filter cases build their input
 * with iface and their expected output with host, and compare whole vectors, so order counts too.
 * The fixture cases hand in an interface list and sometimes a port-mapping coroutine, run the
 * gathering coroutine on the fixture's io_context and look at the candidates, the NAT type or the
 * error. The fake STUN servers live on that same io_context, so teardown stops them before it
 * drains the remaining work.
 */
#include "net/candidates.hpp"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "net/udp_socket.hpp"
#include "support/fake_stun_server.hpp"
#include "support/run_coroutine.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using net::Candidate;
using net::CandidateKind;

// One listed address of a fake interface, written as text.
InterfaceAddress iface(const char* name, const char* address, bool up = true) {
    InterfaceAddress entry;
    entry.interface_name = name;
    entry.up = up;
    // This overload throws on malformed text, so a typo in a test table shows up as an exception
    // instead of an odd address.
    const auto ip = make_address(address);
    if (ip.is_v4()) {
        entry.family = InterfaceAddress::Family::V4;
        const auto bytes = ip.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
    } else {
        entry.family = InterfaceAddress::Family::V6;
        entry.bytes = ip.to_v6().to_bytes();
    }
    return entry;
}

// The port is part of the endpoint, so it must be the one handed to the code under test, or the
// one its socket got.
Candidate host(const char* address, std::uint16_t port) {
    return {CandidateKind::Host, udp::endpoint(make_address(address), port)};
}

TEST(HostCandidates, FiltersAndOrdersListedAddresses) {
    // The fe80:: address is missing from both expected lists for this input: allowing loopback
    // does not let link-local addresses in.
    const std::vector<InterfaceAddress> laptop = {
        iface("lo", "127.0.0.1"),
        iface("lo", "::1"),
        iface("wlan0", "192.168.1.20"),
        iface("wlan0", "fe80::1c2:3ff:fe44:5566"),
    };
    const std::vector<InterfaceAddress> assorted = {
        iface("eth0", "0.0.0.0"),         iface("eth0", "224.0.0.251"),
        iface("eth0", "239.255.255.250"), iface("eth0", "169.254.10.20"),
        iface("eth0", "127.8.9.10"),      iface("eth0", "::"),
        iface("eth0", "ff02::fb"),        iface("eth0", "febf::1"),
        iface("eth1", "10.1.2.3", false), iface("eth0", "10.0.0.7"),
        iface("eth0", "172.16.5.4"),      iface("eth0", "223.255.255.1"),
        iface("eth0", "240.0.0.1"),       iface("eth0", "fd12:3456::9"),
        iface("eth0", "fec0::1"),         iface("eth0", "2001:db8::44"),
    };
    // A candidate carries no interface name, so an address seen again on br0 would be an exact
    // repeat; one of each is expected, at its first position.
    const std::vector<InterfaceAddress> duplicated = {
        iface("eth0", "192.168.1.20"),
        iface("br0", "192.168.1.20"),
        iface("eth0", "2001:db8::1"),
        iface("br0", "2001:db8::1"),
    };
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> addresses;
        bool include_loopback;
        std::vector<Candidate> expected;
    };
    const Case cases[] = {
        {"Wi-Fi, link-local and loopback", laptop, false, {host("192.168.1.20", 5000)}},
        {"loopback included",
         laptop,
         true,
         {host("127.0.0.1", 5000), host("::1", 5000), host("192.168.1.20", 5000)}},
        {"skip rules, private and global kept",
         assorted,
         false,
         {host("10.0.0.7", 5000), host("172.16.5.4", 5000), host("223.255.255.1", 5000),
          host("240.0.0.1", 5000), host("fd12:3456::9", 5000), host("fec0::1", 5000),
          host("2001:db8::44", 5000)}},
        {"the same address on two interfaces",
         duplicated,
         false,
         {host("192.168.1.20", 5000), host("2001:db8::1", 5000)}},
        {"nothing listed", {}, true, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_candidates_from(c.addresses, 5000, c.include_loopback), c.expected)
            << c.name;
    }
}

TEST(HostCandidates, UnlistableInterfacesGiveNoCandidates) {
    // Loopback is allowed in the call below, so the empty result comes from the lister's error and
    // not from the filter.
    const InterfaceLister failing =
        []() -> std::expected<std::vector<InterfaceAddress>, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    };
    EXPECT_TRUE(host_candidates(5000, true, failing).empty());
}

// Runs on the real interfaces, whose addresses differ from machine to machine, so it checks
// properties instead of a fixed list. The one address it counts on is 127.0.0.1.
TEST(HostCandidates, ThisMachineCountsLoopbackOnlyWhenIncluded) {
    const auto without = host_candidates(4242, false);
    const auto with = host_candidates(4242, true);
    for (const auto& c : without) {
        EXPECT_EQ(c.kind, CandidateKind::Host);
        EXPECT_EQ(c.address.port(), 4242);
        EXPECT_FALSE(c.address.address().is_loopback()) << c.address;
        // The is_v6 test has to come first, because to_v6 throws on an IPv4 address.
        EXPECT_FALSE(c.address.address().is_v6() && c.address.address().to_v6().is_link_local())
            << c.address;
    }
    EXPECT_NE(std::find(with.begin(), with.end(), host("127.0.0.1", 4242)), with.end());
    // Taking the loopback entries out of the longer list must give the shorter one in the same
    // order: the flag adds loopback and changes nothing else.
    std::vector<Candidate> with_but_loopback;
    std::copy_if(with.begin(), with.end(), std::back_inserter(with_but_loopback),
                 [](const Candidate& c) { return !c.address.address().is_loopback(); });
    EXPECT_EQ(with_but_loopback, without);
}

// The lambda keeps its own copy of the list and returns a fresh copy per call, so one
// GatherServices can serve several gathering runs in a test.
InterfaceLister listing(std::vector<InterfaceAddress> addresses) {
    return [addresses]() -> std::expected<std::vector<InterfaceAddress>, std::error_code> {
        return addresses;
    };
}

class GatherTest : public ::testing::Test {
  protected:
    // run() returns once no work is left, so the servers are stopped first; one still waiting for
    // a request would keep it from returning.
    void TearDown() override {
        for (auto& server : servers_) {
            server->stop();
        }
        io_.run();
    }

    // The mapped address and port are what the server reports to the client, not where it listens.
    // Servers are held by pointer so that the returned reference stays valid when a later call
    // grows the vector.
    testing::FakeStunServer& stun_server(const char* mapped, std::uint16_t port) {
        servers_.push_back(std::make_unique<testing::FakeStunServer>(
            io_, make_address("127.0.0.1"), udp::endpoint(make_address(mapped), port)));
        return *servers_.back();
    }

    // Runs the coroutine to its end before returning: the lambda refers to locals and to the
    // arguments, and the result is read straight afterwards. The result is moved out because it
    // owns a socket, which cannot be copied.
    std::expected<GatherResult, GatherError> gather(const GatherOptions& options,
                                                    const GatherServices& services) {
        std::optional<std::expected<GatherResult, GatherError>> result;
        testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
            auto gathered = co_await gather_candidates(options, services);
            result.emplace(std::move(gathered));
        });
        return std::move(*result);
    }

    // Same as gather, but on a socket the test supplies, so the test decides its protocol and
    // whether it is open at all.
    std::expected<GatherResult, GatherError> gather_on(udp::socket& socket,
                                                       const GatherOptions& options,
                                                       const GatherServices& services) {
        std::optional<std::expected<GatherResult, GatherError>> result;
        testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
            auto gathered = co_await gather_on_socket(socket, options, services);
            result.emplace(std::move(gathered));
        });
        return std::move(*result);
    }

    asio::io_context io_;
    // Declared after io_ and therefore destroyed before it, so the servers go while their
    // io_context still exists.
    std::vector<std::unique_ptr<testing::FakeStunServer>> servers_;
};

TEST_F(GatherTest, HostThenReflexiveThenUpnpWithTheSocketsPort) {
    auto& a = stun_server("203.0.113.5", 40000);
    auto& b = stun_server("203.0.113.5", 40000);
    // Empty until the mapping step runs, so the later comparison with the port also proves that
    // the step was called.
    std::optional<std::uint16_t> mapped_port;
    GatherServices services;
    services.list_interfaces = listing({iface("eth0", "192.168.1.20"), iface("lo", "127.0.0.1")});
    // A coroutine lambda's captures stay in the lambda object and are not copied into the
    // coroutine frame, so services must outlive the gathering run.
    services.map_port = [&](std::uint16_t port) -> asio::awaitable<std::optional<udp::endpoint>> {
        mapped_port = port;
        co_return udp::endpoint(make_address("198.51.100.7"), 5555);
    };
    // In order: the STUN servers, whether the port-mapping step runs, and whether loopback
    // addresses count.
    const GatherOptions options{{a.name(), b.name()}, true, false};
    const auto result = gather(options, services);
    ASSERT_TRUE(result) << result.error().text();

    // The system picks the port, so the expected candidates can be built only after the run.
    const auto port = local_port(result->socket);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(result->socket.is_open());
    EXPECT_EQ(mapped_port, port);
    // Identical answers from two servers: one reflexive candidate and an easy NAT.
    const std::vector<Candidate> expected = {
        host("192.168.1.20", port),
        {CandidateKind::Reflexive, udp::endpoint(make_address("203.0.113.5"), 40000)},
        {CandidateKind::Upnp, udp::endpoint(make_address("198.51.100.7"), 5555)},
    };
    EXPECT_EQ(result->candidates, expected);
    EXPECT_EQ(result->nat_type, NatType::Easy);
}

TEST_F(GatherTest, UpnpStepRunsOnlyWhenEnabled) {
    bool asked = false;
    GatherServices services;
    services.list_interfaces = listing({iface("eth0", "10.0.0.2")});
    services.map_port = [&](std::uint16_t) -> asio::awaitable<std::optional<udp::endpoint>> {
        asked = true;
        co_return std::nullopt;
    };
    // Without STUN servers there are no answers to judge the NAT by, hence Unknown, and the host
    // address is the single candidate.
    const GatherOptions options{{}, false, false};
    const auto result = gather(options, services);
    ASSERT_TRUE(result);
    EXPECT_FALSE(asked);
    EXPECT_EQ(result->candidates.size(), 1u);
    EXPECT_EQ(result->nat_type, NatType::Unknown);
}

TEST_F(GatherTest, LoopbackOnlyMachineHasNoReachableAddress) {
    GatherServices services;
    services.list_interfaces = listing({iface("lo", "127.0.0.1"), iface("lo", "::1")});
    const GatherOptions options{{}, true, false};
    const auto result = gather(options, services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GatherError::Kind::NoAddress);
    EXPECT_EQ(result.error().text(), "no reachable address was found on this device");

    // The same machine with loopback allowed, on a dual-stack socket: both loopback addresses.
    const GatherOptions with_loopback{{}, true, true};
    const auto loopback = gather(with_loopback, services);
    ASSERT_TRUE(loopback);
    const auto port = local_port(loopback->socket);
    const std::vector<Candidate> expected = {host("127.0.0.1", port), host("::1", port)};
    EXPECT_EQ(loopback->candidates, expected);
}

TEST_F(GatherTest, IPv4OnlySocketDropsIPv6HostCandidates) {
    // Port 0 lets the system choose a free port, which is read back for the expected candidate.
    udp::socket socket(io_, udp::endpoint(udp::v4(), 0));
    const auto port = local_port(socket);
    GatherServices services;
    services.list_interfaces = listing({iface("eth0", "2001:db8::44"), iface("eth0", "10.0.0.2")});
    const GatherOptions options{{}, false, false};
    const auto result = gather_on(socket, options, services);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->candidates, std::vector<Candidate>{host("10.0.0.2", port)});

    // A global IPv6 address alone gives nothing to offer on such a socket.
    udp::socket v4_only(io_, udp::endpoint(udp::v4(), 0));
    services.list_interfaces = listing({iface("eth0", "2001:db8::44")});
    const auto none = gather_on(v4_only, options, services);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, GatherError::Kind::NoAddress);
}

TEST_F(GatherTest, UnusableSocketIsASocketError) {
    // A socket built from the io_context alone is not open and has no local port. The interface
    // list is usable, so the error cannot be a missing address.
    udp::socket never_opened(io_);
    GatherServices services;
    services.list_interfaces = listing({iface("eth0", "10.0.0.2")});
    const GatherOptions options{{}, false, false};
    const auto result = gather_on(never_opened, options, services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GatherError::Kind::Socket);
    EXPECT_TRUE(result.error().text().starts_with("socket error: ")) << result.error().text();
}

}  // namespace
}  // namespace varnik::net
