// The responder and the viewer's queries on loopback. The "group" is a loopback address and port
// here, so that nothing leaves the machine; real multicast runs in the end-to-end tests.

#include "net/lan_discovery.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/receive_until.hpp"
#include "support/run_coroutine.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using net::Candidate;
using net::CandidateKind;
using namespace std::chrono_literals;

// Waits bound failures only; a healthy run takes microseconds on loopback.
constexpr auto patience = 5s;

udp::endpoint at(const char* address, std::uint16_t port) {
    return udp::endpoint(make_address(address), port);
}

InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                    std::uint8_t prefix_length = 8) {
    InterfaceAddress address;
    address.interface_name = "lo";
    address.bytes = {a, b, c, d};
    address.prefix_length = prefix_length;
    return address;
}

udp::socket bound_socket(asio::io_context& io, const udp::endpoint& where, bool reuse = true) {
    udp::socket socket(io, udp::v4());
    socket.set_option(asio::socket_base::reuse_address(reuse));
    socket.bind(where);
    return socket;
}

// The next datagram on `socket`, or nothing when none comes in time.
asio::awaitable<std::optional<Bytes>> next_datagram(udp::socket& socket, udp::endpoint& from) {
    std::array<std::uint8_t, 1500> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const ReceiveResult received = co_await receive_until(socket, buffer, from, deadline);
    if (received.status != ReceiveResult::Status::Datagram) {
        co_return std::nullopt;
    }
    co_return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received.size));
}

class LanTest : public ::testing::Test {
  protected:
    LanTest() {
        // The group receiver is bound first; its port is the mDNS port of this test.
        transport_.group = group_.local_endpoint();
        transport_.list_interfaces = [] {
            return std::expected<std::vector<InterfaceAddress>, std::error_code>(
                std::vector{v4(127, 0, 0, 1)});
        };
    }

    std::uint16_t port() const { return transport_.group.port(); }

    asio::io_context io_;
    udp::socket group_ = bound_socket(io_, at("127.0.0.1", 0));
    LanTransport transport_;
    const std::vector<Candidate> candidates_ = {{CandidateKind::Host, at("192.168.1.20", 50000)},
                                                {CandidateKind::Host, at("fd00::5", 50000)}};
};

TEST(AnswerDestination, TheGroupForQueriesFromTheMdnsPortTheSenderOtherwise) {
    const auto group = at("224.0.0.251", 5353);
    EXPECT_EQ(answer_destination(at("192.168.1.7", 5353), group), group);
    EXPECT_EQ(answer_destination(at("192.168.1.7", 40000), group), at("192.168.1.7", 40000));
    EXPECT_EQ(answer_destination(at("fe80::1", 5353), group), group);
}

TEST(MergeLanHosts, JoinsAddressesByLanId) {
    std::vector<LanHost> known = {{"0a1b2c3d", "first", {at("10.0.0.1", 7)}}};
    merge_lan_hosts(known, {{"0a1b2c3d", "renamed", {at("10.0.0.2", 7), at("10.0.0.1", 7)}},
                            {"ffffffff", "other", {at("10.0.0.9", 9)}}});
    merge_lan_hosts(known, {{"ffffffff", "other", {}}});
    const std::vector<LanHost> expected = {
        {"0a1b2c3d", "first", {at("10.0.0.1", 7), at("10.0.0.2", 7)}},
        {"ffffffff", "other", {at("10.0.0.9", 9)}}};
    EXPECT_EQ(known, expected);
}

TEST_F(LanTest, ResponderAnnouncesOnceThenAnswersEveryServiceQuery) {
    auto advertisement =
        start_lan_advertisement(io_.get_executor(), "0a1b2c3d", "pc", candidates_, transport_);
    ASSERT_TRUE(advertisement) << advertisement.error().text();
    const auto announcement = *encode_announcement("0a1b2c3d", "pc", candidates_);
    // The responder listens on every address at the group's port; 127.0.0.2 reaches only it.
    const auto responder = at("127.0.0.2", port());
    auto from_mdns_port = bound_socket(io_, at("127.0.0.3", port()));
    auto ephemeral = bound_socket(io_, at("127.0.0.1", 0));
    auto ignored = bound_socket(io_, at("127.0.0.1", 0));

    const Bytes query = encode_query();
    Bytes shouting = query;
    std::transform(shouting.begin(), shouting.end(), shouting.begin(),
                   [](std::uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    Bytes a_query = encode_query();
    a_query[a_query.size() - 3] = 1;  // type A instead of PTR

    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        udp::endpoint from;
        const auto unsolicited = co_await next_datagram(group_, from);
        EXPECT_EQ(unsolicited, announcement);

        // From the mDNS port: the answer goes to the group, not to the sender.
        from_mdns_port.send_to(asio::buffer(query), responder);
        const auto to_group = co_await next_datagram(group_, from);
        EXPECT_EQ(to_group, announcement);
        EXPECT_EQ(from_mdns_port.available(), 0u);

        // Datagrams that are no service query get no answer. The responder works through its
        // datagrams in order, so once the query after them is answered, theirs would be here.
        ignored.send_to(asio::buffer(announcement), responder);
        ignored.send_to(asio::buffer(a_query), responder);
        ignored.send_to(asio::buffer(Bytes{1, 2, 3}), responder);

        // From any other port: the answer goes back to the sender alone.
        ephemeral.send_to(asio::buffer(shouting), responder);
        const auto to_sender = co_await next_datagram(ephemeral, from);
        EXPECT_EQ(to_sender, announcement);
        EXPECT_EQ(from.port(), port());
        EXPECT_EQ(group_.available(), 0u);
        EXPECT_EQ(ignored.available(), 0u);
    });

    // Dropping the handle ends the responder: nothing is left to run.
    advertisement = std::unexpected(LanError{LanError::Kind::Socket, {}, {}});
    io_.run_for(patience);
    EXPECT_TRUE(io_.stopped());
}

TEST(OnLocalSubnet, OnlySendersInTheSubnetOfAnInterfaceThatIsUp) {
    auto down = v4(10, 0, 0, 1, 8);
    down.up = false;
    InterfaceAddress v6;
    v6.family = InterfaceAddress::Family::V6;
    v6.prefix_length = 0;  // an IPv6 entry never matches an IPv4 sender
    const std::vector<InterfaceAddress> interfaces = {
        v4(192, 168, 1, 20, 24), v4(172, 16, 5, 9, 30), v4(127, 0, 0, 1, 8), down, v6,
        v4(203, 0, 113, 7, 0),  // a prefix of 0 would let in everybody
    };
    struct Case {
        const char* source;
        bool on_link;
    };
    const Case cases[] = {
        {"192.168.1.20", true}, {"192.168.1.1", true},  {"192.168.1.255", true},
        {"192.168.2.1", false}, {"172.16.5.10", true},  {"172.16.5.11", true},
        {"172.16.5.12", false}, {"127.0.0.5", true},    {"10.0.0.2", false},
        {"8.8.8.8", false},     {"203.0.113.8", false}, {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(on_local_subnet(make_address(c.source).to_v4(), interfaces), c.on_link)
            << c.source;
    }
    EXPECT_FALSE(on_local_subnet(make_address("192.168.1.1").to_v4(), {}));
}

// The responder answers a unicast query only when its sender sits on one of the listed links.
TEST_F(LanTest, QueriesFromOffLinkSendersGetNoAnswer) {
    // The loopback link is 127.0.0.0/30 here: 127.0.0.2 is on it, 127.0.0.9 is not.
    transport_.list_interfaces = [] {
        return std::expected<std::vector<InterfaceAddress>, std::error_code>(
            std::vector{v4(127, 0, 0, 1, 30)});
    };
    auto advertisement =
        start_lan_advertisement(io_.get_executor(), "0a1b2c3d", "pc", candidates_, transport_);
    ASSERT_TRUE(advertisement) << advertisement.error().text();
    const auto announcement = *encode_announcement("0a1b2c3d", "pc", candidates_);
    const auto responder = at("127.0.0.2", port());
    auto off_link = bound_socket(io_, at("127.0.0.9", 0));
    auto on_link = bound_socket(io_, at("127.0.0.2", 0));
    const Bytes query = encode_query();

    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        udp::endpoint from;
        EXPECT_EQ(co_await next_datagram(group_, from), announcement);  // unsolicited

        // Both ask; the responder takes them in order, so once the second is answered the first
        // one's answer would be here too.
        off_link.send_to(asio::buffer(query), responder);
        on_link.send_to(asio::buffer(query), responder);
        EXPECT_EQ(co_await next_datagram(on_link, from), announcement);
        EXPECT_EQ(off_link.available(), 0u);
        EXPECT_EQ(group_.available(), 0u);
    });
}

TEST_F(LanTest, AdvertisementCannotStartWithoutItsPortOrPacket) {
    auto taken = bound_socket(io_, at("0.0.0.0", 0), false);
    LanTransport busy = transport_;
    busy.group = at("127.0.0.1", taken.local_endpoint().port());
    const auto no_port =
        start_lan_advertisement(io_.get_executor(), "0a1b2c3d", "pc", candidates_, busy);
    ASSERT_FALSE(no_port);
    EXPECT_EQ(no_port.error().kind, LanError::Kind::Socket);
    EXPECT_EQ(no_port.error().system, asio::error::address_in_use);

    const auto bad_id =
        start_lan_advertisement(io_.get_executor(), "0A1B2C3D", "pc", candidates_, transport_);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().kind, LanError::Kind::Packet);
    EXPECT_EQ(bad_id.error().packet, DnsPacketError::InvalidLanId);
}

// Two hosts answer; only the invited one's addresses join the punch targets, after the invite's
// own, each once, merged over two answers of that host.
TEST_F(LanTest, DiscoveryAddsTheAddressesOfTheInvitedHostOnly) {
    transport_.list_interfaces = [] {
        return std::expected<std::vector<InterfaceAddress>, std::error_code>(
            std::vector{v4(127, 0, 0, 1), v4(127, 0, 0, 1), v4(127, 0, 0, 2)});
    };
    const std::vector<udp::endpoint> invite = {at("203.0.113.7", 4000)};
    PunchTargets targets(invite);

    const std::vector<Candidate> invited = {{CandidateKind::Host, at("10.0.0.5", 50000)},
                                            {CandidateKind::Host, at("203.0.113.7", 50000)}};
    const std::vector<Candidate> invited_later = {{CandidateKind::Host, at("10.0.0.6", 50000)},
                                                  {CandidateKind::Host, at("10.0.0.5", 50000)}};
    const std::vector<Candidate> stranger = {{CandidateKind::Host, at("10.0.0.9", 60000)}};
    const auto answer1 = *encode_announcement("0a1b2c3d", "host", invited);
    const auto answer2 = *encode_announcement("ffffffff", "other", stranger);
    const auto answer3 = *encode_announcement("0a1b2c3d", "host", invited_later);

    const std::string lan_id = "0a1b2c3d";
    const Bytes expected_query = encode_query();
    int queries = 0;
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        const auto answer = [&]() -> asio::awaitable<void> {
            udp::endpoint from;
            const auto query = co_await next_datagram(group_, from);
            EXPECT_EQ(query, expected_query);
            ++queries;
            for (const auto* packet : {&answer1, &answer2, &answer3}) {
                group_.send_to(asio::buffer(*packet), from);
            }
            EXPECT_EQ(targets.get()->size(), 1u);  // published only when the cycle ends
        };
        auto both = discover_host(lan_id, invite, targets, transport_) && answer();
        co_await std::move(both);
    });

    const std::vector<udp::endpoint> expected = {at("203.0.113.7", 4000), at("10.0.0.5", 50000),
                                                 at("203.0.113.7", 50000), at("10.0.0.6", 50000)};
    EXPECT_EQ(*targets.get(), expected);
    // Three cycles, each one query per distinct interface address.
    while (group_.available() > 0) {
        std::array<std::uint8_t, 1500> buffer{};
        group_.receive(asio::buffer(buffer));
        ++queries;
    }
    EXPECT_EQ(queries, 3 * 2);
}

TEST_F(LanTest, DiscoveryEndsWhenTheSessionDropsIt) {
    const std::vector<udp::endpoint> invite = {at("203.0.113.7", 4000)};
    PunchTargets targets(invite);
    const std::string lan_id = "0a1b2c3d";
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        const auto watch = [&]() -> asio::awaitable<void> {
            udp::endpoint from;
            (void)co_await next_datagram(group_, from);
        };
        // Whichever ends first cancels the other: the watcher ends at the first query.
        auto first = discover_host(lan_id, invite, targets, transport_) || watch();
        co_await std::move(first);
    });
    // Cancelled in its first cycle: no further query, nothing published.
    EXPECT_EQ(group_.available(), 0u);
    io_.run_for(patience);
    EXPECT_TRUE(io_.stopped());
    EXPECT_EQ(group_.available(), 0u);
    EXPECT_EQ(*targets.get(), invite);
}

}  // namespace
}  // namespace varnik::net
