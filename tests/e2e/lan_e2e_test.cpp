// LAN discovery over real IPv4 multicast: three namespaces on one bridge (the bridge lives in a
// fourth), hosts announcing with the real mDNS group and port, a viewer asking. Needs root and ip;
// skipped otherwise.

#include <gtest/gtest.h>
#include <asio/ip/multicast.hpp>

#include "namespace_threads.hpp"
#include "net/candidates.hpp"
#include "net/lan_discovery.hpp"
#include "net/receive_until.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

// Bounds the waits of a failing run; a healthy one is done in milliseconds.
constexpr auto patience = 5s;

const udp::endpoint mdns_group(make_address("224.0.0.251"), 5353);

// One announcing host: its responder runs on a thread inside the host's namespace.
class Responder {
  public:
    Responder(const std::string& full_name, const std::string& lan_id, const std::string& name,
              std::uint16_t port)
        : thread_(full_name) {
        thread_.run([&]() -> asio::awaitable<void> {
            candidates_ = host_candidates(port, false);
            auto started = start_lan_advertisement(thread_.io().get_executor(), lan_id, name,
                                                   candidates_, transport_);
            if (started) {
                advertisement_.emplace(std::move(*started));
            } else {
                error_ = started.error().text();
            }
            co_return;
        });
    }

    ~Responder() {
        thread_.run([this]() -> asio::awaitable<void> {
            advertisement_.reset();
            co_return;
        });
    }

    const std::string& error() const { return error_; }
    const std::vector<net::Candidate>& candidates() const { return candidates_; }

  private:
    e2e_ns::NamespaceThread thread_;
    const LanTransport transport_;
    std::vector<net::Candidate> candidates_;
    std::optional<LanAdvertisement> advertisement_;
    std::string error_;
};

// A socket on the mDNS port that has joined the group: it hears everything sent to the group.
udp::socket group_listener(asio::io_context& io, const char* interface) {
    udp::socket socket(io, udp::v4());
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));
    socket.set_option(asio::ip::multicast::join_group(mdns_group.address().to_v4(),
                                                      make_address(interface).to_v4()));
    return socket;
}

asio::awaitable<std::optional<Bytes>> next_datagram(udp::socket& socket, udp::endpoint& from) {
    std::array<std::uint8_t, 1500> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const ReceiveResult received = co_await receive_until(socket, buffer, from, deadline);
    if (received.status != ReceiveResult::Status::Datagram) {
        co_return std::nullopt;
    }
    co_return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received.size));
}

// The next response on `socket`, passing over the queries that the group carries too.
asio::awaitable<std::optional<Bytes>> next_response(udp::socket& socket, udp::endpoint& from) {
    for (;;) {
        auto datagram = co_await next_datagram(socket, from);
        if (!datagram || (datagram->size() > 2 && ((*datagram)[2] & 0x80) != 0)) {
            co_return datagram;
        }
    }
}

class LanLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        if (!e2e_ns::on_path("ip")) {
            GTEST_SKIP() << "ip is not installed (./x test installs it)";
        }
        bed_ = std::make_unique<e2e_ns::NamespaceBed>("lan");
        if (!bed_->add("sw")) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        bed_->exec("sw", {"ip", "link", "add", "br0", "type", "bridge"});
        bed_->ip("sw", {"link", "set", "br0", "up"});
        for (const auto& [name, address] :
             {std::pair{"a", "10.42.0.1"}, std::pair{"b", "10.42.0.2"},
              std::pair{"c", "10.42.0.3"}}) {
            ASSERT_TRUE(bed_->add(name));
            bed_->link("sw", std::string("p") + name, name, "eth0");
            bed_->ip("sw", {"link", "set", std::string("p") + name, "master", "br0"});
            bed_->ip(name, {"addr", "add", std::string(address) + "/24", "dev", "eth0"});
            // Multicast leaves by the LAN interface, as a default route would make it.
            bed_->ip(name, {"route", "add", "224.0.0.0/4", "dev", "eth0"});
        }
    }

    void TearDown() override { bed_.reset(); }

    std::unique_ptr<e2e_ns::NamespaceBed> bed_;
};

// Two hosts wait for their viewers on one network; the viewer adds only the addresses of the
// host whose invite it holds.
TEST_F(LanLinkTest, TheViewerFindsTheInvitedHostAmongTwo) {
    const Responder invited(bed_->name("a"), "0a1b2c3d", "Ana", 50000);
    ASSERT_EQ(invited.error(), "");
    const Responder other(bed_->name("c"), "ffffffff", "Cyrus", 50001);
    ASSERT_EQ(other.error(), "");

    const std::vector<udp::endpoint> invite = {udp::endpoint(make_address("198.51.100.7"), 4000)};
    PunchTargets targets(invite);
    e2e_ns::NamespaceThread viewer(bed_->name("b"));
    const LanTransport transport;
    const std::string lan_id = "0a1b2c3d";
    viewer.run([&]() -> asio::awaitable<void> {
        co_await discover_host(lan_id, invite, targets, transport);
    });

    const std::vector<udp::endpoint> expected = {invite[0],
                                                 udp::endpoint(make_address("10.42.0.1"), 50000)};
    EXPECT_EQ(*targets.get(), expected);
}

TEST_F(LanLinkTest, AnnouncementAndAnswersToTheMdnsPortGoToTheGroupOthersToTheAsker) {
    // c only listens: whatever it hears was sent to the group.
    e2e_ns::NamespaceThread listener_thread(bed_->name("c"));
    e2e_ns::NamespaceThread viewer(bed_->name("b"));
    std::optional<udp::socket> listener;
    listener_thread.run([&]() -> asio::awaitable<void> {
        listener.emplace(group_listener(listener_thread.io(), "10.42.0.3"));
        co_return;
    });

    const Responder host(bed_->name("a"), "0a1b2c3d", "Ana", 50000);
    ASSERT_EQ(host.error(), "");
    const auto announcement = *encode_announcement("0a1b2c3d", "Ana", host.candidates());

    udp::endpoint from;
    std::optional<Bytes> heard;
    listener_thread.run(
        [&]() -> asio::awaitable<void> { heard = co_await next_response(*listener, from); });
    EXPECT_EQ(heard, announcement) << "unsolicited announcement";
    EXPECT_EQ(from, udp::endpoint(make_address("10.42.0.1"), 5353));

    // A query from port 5353 is answered to the group: c hears it although it asked nothing.
    const Bytes query = encode_query();
    viewer.run([&]() -> asio::awaitable<void> {
        auto asker = group_listener(viewer.io(), "10.42.0.2");
        asker.set_option(
            asio::ip::multicast::outbound_interface(make_address("10.42.0.2").to_v4()));
        asker.send_to(asio::buffer(query), mdns_group);
        co_return;
    });
    listener_thread.run(
        [&]() -> asio::awaitable<void> { heard = co_await next_response(*listener, from); });
    EXPECT_EQ(heard, announcement) << "answer to the group";

    // A query from another port is answered to the asker alone: a socket that has not joined the
    // group cannot receive the answer any other way.
    std::optional<Bytes> answer;
    viewer.run([&]() -> asio::awaitable<void> {
        udp::socket asker(viewer.io(), udp::endpoint(asio::ip::address_v4::any(), 0));
        asker.send_to(asio::buffer(query), mdns_group);
        udp::endpoint sender;
        answer = co_await next_datagram(asker, sender);
    });
    EXPECT_EQ(answer, announcement) << "answer to the asker";

    listener_thread.run([&]() -> asio::awaitable<void> {
        listener.reset();
        co_return;
    });
}

// A sender outside the host's subnet gets no answer, even when the host could route one back;
// the same asker from the shared subnet does.
TEST_F(LanLinkTest, QueriesFromOutsideTheSubnetAreNotAnswered) {
    // b also holds 10.99.0.2, a subnet a has no address in; a can still reach it over eth0.
    bed_->ip("b", {"addr", "add", "10.99.0.2/24", "dev", "eth0"});
    bed_->ip("a", {"route", "add", "10.99.0.0/24", "dev", "eth0"});
    const Responder host(bed_->name("a"), "0a1b2c3d", "Ana", 50000);
    ASSERT_EQ(host.error(), "");
    const auto announcement = *encode_announcement("0a1b2c3d", "Ana", host.candidates());
    const udp::endpoint responder(make_address("10.42.0.1"), 5353);

    const Bytes query = encode_query();
    std::optional<Bytes> on_link_answer;
    std::size_t off_link_waiting = 1;
    e2e_ns::NamespaceThread viewer(bed_->name("b"));
    viewer.run([&]() -> asio::awaitable<void> {
        udp::socket off_link(viewer.io(), udp::endpoint(make_address("10.99.0.2"), 0));
        udp::socket on_link(viewer.io(), udp::endpoint(make_address("10.42.0.2"), 0));
        off_link.send_to(asio::buffer(query), responder);
        on_link.send_to(asio::buffer(query), responder);
        // Answers are sent in the order the queries came; the first would be here by now.
        udp::endpoint sender;
        on_link_answer = co_await next_datagram(on_link, sender);
        off_link_waiting = off_link.available();
    });
    EXPECT_EQ(on_link_answer, announcement);
    EXPECT_EQ(off_link_waiting, 0u);
}

}  // namespace
}  // namespace varnik::net
