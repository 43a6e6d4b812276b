/*
 * Checks address normalisation on literal endpoints, then runs session sockets and batched
 * datagram I/O against the real kernel over loopback. SessionSocketTest opens sockets on one
 * io_context, and BatchIoTest builds on it: a test makes datagrams, hands them to send_datagrams,
 * and polls them back through a BatchReceiver into byte vectors that compare directly with what
 * was sent. Sending and receiving are synchronous, so the io_context is never run. The support
 * value from prepare_batch_io picks the path taken, so that call comes before the batched send or
 * receive that uses it.
 */
#include "net/udp_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>

#include "net/udp_batch.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// Routes the default logger into a buffer for the lifetime of the fixture.
class CapturedLog {
  public:
    // The old default logger is saved before the body replaces it, because the destructor has to
    // put it back. The ring keeps the last 64 lines, so a count is exact only while no more than
    // that were logged.
    CapturedLog()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink_));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }

    // Counts lines, not occurrences: a line that holds the text twice adds one. It searches within
    // each line because the formatted line also carries the logger's prefix.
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

// make_address throws on malformed text, so a mistyped literal fails the test instead of giving a
// wrong endpoint.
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
        // The scope is also checked by value: fe80::1%1 goes in with scope 1 and must come out
        // with 0.
        if (got.address().is_v6()) {
            EXPECT_EQ(got.address().to_v6().scope_id(), 0u) << c.in;
        }
    }
}

TEST(CanonicalAddress, ClearsFlowLabel) {
    auto in = endpoint("2001:db8::2", 443);
    // asio endpoints have no accessor for the flow information, so it is written through the
    // underlying sockaddr, in network byte order.
    reinterpret_cast<sockaddr_in6*>(in.data())->sin6_flowinfo = htonl(0x000abcde);
    const auto out = canonical_address(in);
    // Comparing endpoints would miss a leftover label, as asio compares only address and port;
    // hence the look at the raw field.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(out.data())->sin6_flowinfo, 0u);
    EXPECT_EQ(out.address(), in.address());
    EXPECT_EQ(out.port(), 443);
}

class SessionSocketTest : public ::testing::Test {
  protected:
    // Port 0 lets the kernel pick a free port, so tests do not depend on a fixed one. The socket
    // is moved out of the result because asio sockets cannot be copied.
    udp::socket open(std::uint16_t port = 0) {
        auto socket = open_session_socket(io_.get_executor(), port);
        EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().message());
        return std::move(*socket);
    }

    // As a fixture member it outlives the sockets that a test body holds, which need their
    // execution context until they are destroyed.
    asio::io_context io_;
};

TEST_F(SessionSocketTest, DualStackOnEphemeralPortsThatDiffer) {
    auto first = open();
    auto second = open();
    EXPECT_TRUE(is_dual_stack(first));
    EXPECT_NE(local_port(first), 0);
    EXPECT_NE(local_port(first), local_port(second));
    // to_v6 throws for an IPv4 address, so this line also demands that the local endpoint is IPv6.
    EXPECT_FALSE(first.local_endpoint().address().to_v6().is_v4_mapped());
}

TEST_F(SessionSocketTest, Ipv4PeerIsSeenMappedAndReportedCanonically) {
    auto session = open();
    udp::socket peer(io_, udp::endpoint(udp::v4(), 0));
    const std::array<std::uint8_t, 3> hello{1, 2, 3};
    peer.send_to(asio::buffer(hello), endpoint("127.0.0.1", local_port(session)));

    // The synchronous receive below has to wait for the packet; in non-blocking mode it could fail
    // with would_block instead.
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
    // Has to come between open and bind, since the option cannot be changed on a bound socket.
    // Without it the blocker could hold the IPv4 side as well and leave no port to fall back to.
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

// A dual-stack holder occupies the port for IPv6 and IPv4 alike, so the IPv4 fallback fails too
// and the caller gets the bind error.
TEST_F(SessionSocketTest, FailsWhenBothFamiliesAreTaken) {
    auto holder = open();
    auto taken = open_session_socket(io_.get_executor(), local_port(holder));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), asio::error::address_in_use);
}

// ---- many datagrams per call ----

RawAddress raw(const udp::endpoint& address) {
    RawAddress out;
    // The size tells how many of the bytes count, as an IPv4 sockaddr is shorter than an IPv6 one.
    out.size = address.size();
    std::memcpy(out.bytes.data(), address.data(), out.size);
    return out;
}

udp::endpoint from_raw(const RawAddress& address) {
    udp::endpoint out;
    // Fills the endpoint's own storage; the family inside the copied sockaddr tells asio whether
    // to read it as IPv4 or IPv6.
    std::memcpy(out.data(), address.bytes.data(), address.size);
    out.resize(address.size);
    return out;
}

// `count` datagrams of `segment` bytes, the last `last` bytes long; datagram i is filled with i.
struct Datagrams {
    // The datagrams back to back, as send_datagrams takes them; the other member holds the same
    // data split up, for comparison with what arrives.
    std::vector<std::uint8_t> bytes;
    std::vector<std::vector<std::uint8_t>> each;
};

Datagrams make_datagrams(std::size_t count, std::size_t segment, std::size_t last) {
    Datagrams d;
    for (std::size_t i = 0; i < count; ++i) {
        // With count 100, segment 1200 and last 300, datagrams 0 to 98 have 1200 bytes and number
        // 99 has 300, which makes 119,100 bytes in all. The fill value is one byte, so it repeats
        // after 256 datagrams.
        const std::size_t size = i + 1 == count ? last : segment;
        d.each.emplace_back(size, static_cast<std::uint8_t>(i));
        d.bytes.insert(d.bytes.end(), d.each.back().begin(), d.each.back().end());
    }
    return d;
}

class BatchIoTest : public SessionSocketTest {
  protected:
    // Receives until `count` datagrams have arrived. Loopback delivers at once; the bound only
    // turns a lost datagram into a failure instead of a hang.
    std::vector<std::vector<std::uint8_t>> receive(udp::socket& socket, BatchReceiver& receiver,
                                                   std::size_t count, udp::endpoint* sender) {
        std::vector<std::vector<std::uint8_t>> got;
        // One round may bring several datagrams, or none when an oversized one was dropped, in
        // which case the loop polls again. The sender reported is that of the last datagram.
        while (got.size() < count) {
            pollfd p{socket.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) {
                ADD_FAILURE() << "only " << got.size() << " of " << count << " datagrams arrived";
                break;
            }
            std::error_code error;
            for (const auto& datagram : receiver.receive(socket.native_handle(), error)) {
                got.emplace_back(datagram.data.begin(), datagram.data.end());
                *sender = canonical_address(from_raw(datagram.from));
            }
            EXPECT_FALSE(error) << error.message();
        }
        return got;
    }

    // Gives the IPv4 form, so a dual-stack sender has to pass it through address_for_socket first.
    static udp::endpoint loopback_of(const udp::socket& socket) {
        return endpoint("127.0.0.1", local_port(socket));
    }
};

// Every way of sending meets every way of receiving, with more datagrams than one segmented send
// may carry: each datagram arrives whole, separate and in order, from the sender's address.
TEST_F(BatchIoTest, DatagramsArriveWholeAndInOrderWhateverTheBatching) {
    struct Case {
        bool segmented_send;
        bool coalesced_receive;
    };
    const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    const auto sent = make_datagrams(100, 1200, 300);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "segmented=" << c.segmented_send << " coalesced=" << c.coalesced_receive);
        // Fresh sockets for each case keep options and unread packets from leaking into the next
        // one.
        auto sender = open();
        auto receiver_socket = open();
        auto send_support = prepare_batch_io(sender.native_handle());
        BatchSupport receive_support;
        if (c.coalesced_receive) {
            receive_support = prepare_batch_io(receiver_socket.native_handle());
            ASSERT_TRUE(receive_support.coalesced_receive) << "the kernel lacks UDP_GRO";
        } else {
            // All 119,100 bytes are sent before the first read, so the socket asks for a 1 MiB
            // queue to hold them.
            receiver_socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
        }
        if (c.segmented_send) {
            ASSERT_TRUE(send_support.segmented_send) << "the kernel lacks UDP_SEGMENT";
        } else {
            send_support.segmented_send = false;
        }
        BatchReceiver receiver(receive_support);

        const auto to = address_for_socket(sender, loopback_of(receiver_socket));
        ASSERT_TRUE(to.has_value());
        const auto outcome =
            send_datagrams(sender.native_handle(), raw(*to), sent.bytes, 1200, send_support);
        // The count is in bytes, not datagrams.
        EXPECT_EQ(outcome.sent, sent.bytes.size());
        EXPECT_FALSE(outcome.would_block);
        EXPECT_FALSE(outcome.error) << outcome.error.message();

        udp::endpoint from;
        const auto got = receive(receiver_socket, receiver, sent.each.size(), &from);
        EXPECT_EQ(got, sent.each);
        EXPECT_EQ(from, loopback_of(sender));
    }
}

// A route that cannot offload checksums makes the kernel refuse segmented sends; a socket without
// UDP checksums shows the same refusal on loopback. The datagrams then go one by one.
TEST_F(BatchIoTest, RefusedSegmentationFallsBackToSingleDatagrams) {
    auto sender = open();
    auto receiver_socket = open();
    auto support = prepare_batch_io(sender.native_handle());
    ASSERT_TRUE(support.segmented_send) << "the kernel lacks UDP_SEGMENT";
    const int on = 1;
    // Set after prepare_batch_io has reported support, so the refusal comes from the send itself.
    ASSERT_EQ(::setsockopt(sender.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    receiver_socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    BatchReceiver receiver(BatchSupport{});

    const auto sent = make_datagrams(10, 1000, 1000);
    const auto to = address_for_socket(sender, loopback_of(receiver_socket));
    const auto outcome =
        send_datagrams(sender.native_handle(), raw(*to), sent.bytes, 1000, support);
    // The support value is passed by reference: the refusal clears the flag in the caller's
    // object.
    EXPECT_FALSE(support.segmented_send);
    EXPECT_EQ(outcome.sent, sent.bytes.size());
    EXPECT_FALSE(outcome.error) << outcome.error.message();

    udp::endpoint from;
    EXPECT_EQ(receive(receiver_socket, receiver, sent.each.size(), &from), sent.each);
}

// Without coalescing the buffers hold any packet of ours but not more; a larger datagram is
// dropped like one lost on the way, and what follows it still arrives.
TEST_F(BatchIoTest, DatagramLargerThanAPlainBufferIsSkipped) {
    auto sender = open();
    auto receiver_socket = open();
    BatchReceiver receiver(BatchSupport{});
    const auto to = *address_for_socket(sender, loopback_of(receiver_socket));
    const std::vector<std::uint8_t> large(4000, 1);
    const std::vector<std::uint8_t> small(100, 2);
    sender.send_to(asio::buffer(large), to);
    sender.send_to(asio::buffer(small), to);

    udp::endpoint from;
    // A truncated piece of the large datagram would arrive first and be filled with 1, so equality
    // with the small one shows that it was dropped whole.
    EXPECT_EQ(receive(receiver_socket, receiver, 1, &from),
              std::vector<std::vector<std::uint8_t>>{small});
}

TEST_F(BatchIoTest, ReceiveReturnsNothingWhenNothingWaits) {
    auto socket = open();
    BatchReceiver receiver(prepare_batch_io(socket.native_handle()));
    std::error_code error;
    // An empty queue is a normal outcome: the call returns at once with no datagrams and leaves
    // the error clear.
    EXPECT_TRUE(receiver.receive(socket.native_handle(), error).empty());
    EXPECT_FALSE(error);
}

}  // namespace
}  // namespace varnik::net
