#include "net/udp_socket.hpp"

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// Routes the default logger into a buffer for the lifetime of the fixture.
class CapturedLog {
  public:
    CapturedLog()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink_));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }

    int count(const std::string& text) const {
        int n = 0;
        for (const auto& line : sink_->last_formatted()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

  private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

udp::endpoint endpoint(const char* address, std::uint16_t port) {
    return {make_address(address), port};
}

TEST(CanonicalAddress, NormalisesEveryFamily) {
    struct Case {
        udp::endpoint in;
        udp::endpoint out;
    };
    const Case cases[] = {
        {endpoint("::ffff:192.0.2.7", 4000), endpoint("192.0.2.7", 4000)},
        {endpoint("198.51.100.1", 53), endpoint("198.51.100.1", 53)},
        {endpoint("2001:db8::1", 9), endpoint("2001:db8::1", 9)},
        {endpoint("fe80::1%1", 7), endpoint("fe80::1", 7)},
    };
    for (const auto& c : cases) {
        const auto got = canonical_address(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        if (got.address().is_v6()) {
            EXPECT_EQ(got.address().to_v6().scope_id(), 0u) << c.in;
        }
    }
}

TEST(CanonicalAddress, ClearsFlowLabel) {
    auto in = endpoint("2001:db8::2", 443);
    reinterpret_cast<sockaddr_in6*>(in.data())->sin6_flowinfo = htonl(0x000abcde);
    const auto out = canonical_address(in);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(out.data())->sin6_flowinfo, 0u);
    EXPECT_EQ(out.address(), in.address());
    EXPECT_EQ(out.port(), 443);
}

class SessionSocketTest : public ::testing::Test {
  protected:
    udp::socket open(std::uint16_t port = 0) {
        auto socket = open_session_socket(io_.get_executor(), port);
        EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().message());
        return std::move(*socket);
    }

    asio::io_context io_;
};

TEST_F(SessionSocketTest, DualStackOnEphemeralPortsThatDiffer) {
    auto first = open();
    auto second = open();
    EXPECT_TRUE(is_dual_stack(first));
    EXPECT_NE(local_port(first), 0);
    EXPECT_NE(local_port(first), local_port(second));
    EXPECT_FALSE(first.local_endpoint().address().to_v6().is_v4_mapped());
}

TEST_F(SessionSocketTest, Ipv4PeerIsSeenMappedAndReportedCanonically) {
    auto session = open();
    udp::socket peer(io_, udp::endpoint(udp::v4(), 0));
    const std::array<std::uint8_t, 3> hello{1, 2, 3};
    peer.send_to(asio::buffer(hello), endpoint("127.0.0.1", local_port(session)));

    session.non_blocking(false);
    std::array<std::uint8_t, 16> buffer{};
    udp::endpoint sender;
    ASSERT_EQ(session.receive_from(asio::buffer(buffer), sender), hello.size());
    ASSERT_TRUE(sender.address().is_v6());
    EXPECT_TRUE(sender.address().to_v6().is_v4_mapped());
    EXPECT_EQ(canonical_address(sender), endpoint("127.0.0.1", peer.local_endpoint().port()));

    // Answering through address_for_socket reaches the IPv4 peer.
    const auto back = address_for_socket(session, canonical_address(sender));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->address().is_v6());
    session.send_to(asio::buffer(hello), *back);
    udp::endpoint from;
    ASSERT_EQ(peer.receive_from(asio::buffer(buffer), from), hello.size());
    EXPECT_EQ(from.port(), local_port(session));
}

// A port taken on IPv6 only makes the dual-stack bind fail while 0.0.0.0 on the same port is
// free: the socket falls back to IPv4 and says so once.
TEST_F(SessionSocketTest, FallsBackToIpv4WhenDualStackBindFails) {
    udp::socket blocker(io_);
    blocker.open(udp::v6());
    blocker.set_option(asio::ip::v6_only(true));
    blocker.bind(udp::endpoint(udp::v6(), 0));
    const auto port = blocker.local_endpoint().port();

    CapturedLog log;
    auto socket = open_session_socket(io_.get_executor(), port);
    ASSERT_TRUE(socket.has_value()) << socket.error().message();
    EXPECT_FALSE(is_dual_stack(*socket));
    EXPECT_EQ(local_port(*socket), port);
    EXPECT_EQ(log.count("dual-stack bind failed, using IPv4 only"), 1);

    // IPv6 peers cannot be used from it; IPv4 ones, also in mapped form, can.
    EXPECT_FALSE(address_for_socket(*socket, endpoint("2001:db8::1", 5)).has_value());
    EXPECT_EQ(address_for_socket(*socket, endpoint("::ffff:127.0.0.1", 5)),
              endpoint("127.0.0.1", 5));
}

TEST_F(SessionSocketTest, FailsWhenBothFamiliesAreTaken) {
    auto holder = open();
    auto taken = open_session_socket(io_.get_executor(), local_port(holder));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), asio::error::address_in_use);
}

}  // namespace
}  // namespace varnik::net
