// The session socket on Winsock: dual-stack binding, IPv4 peers through mapped addresses, ICMP
// port-unreachable reports kept from failing receives, and the batched send and receive.

#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <asio/io_context.hpp>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/udp_batch.hpp"
#include "net/udp_socket.hpp"

namespace varnik::net {
namespace {

using asio::ip::udp;

// A plain IPv4 socket on 127.0.0.1 for the other end.
class PlainSocket {
  public:
    PlainSocket() : socket_(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the system picks a free one. A failed socket() skips the
        // bind and leaves ok_ false, which tests check before they use the peer.
        ok_ = socket_ != INVALID_SOCKET &&
              ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~PlainSocket() {
        if (socket_ != INVALID_SOCKET) {
            ::closesocket(socket_);
        }
    }
    // A copy would hold the same handle, and both destructors would close it.
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    bool ok() const { return ok_; }
    SOCKET handle() const { return socket_; }
    // Asks the system for the port that bind chose. The address starts zeroed, so a failed query
    // gives port 0.
    std::uint16_t port() const {
        sockaddr_in local{};
        int size = sizeof local;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }
    bool send_to(const std::string& data, std::uint16_t port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // True means the whole datagram was accepted for sending, not that it arrived.
        return ::sendto(socket_, data.data(), static_cast<int>(data.size()), 0,
                        reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<int>(data.size());
    }

  private:
    SOCKET socket_;
    bool ok_ = false;
};

// Waits at most five seconds for the socket to become readable.
bool readable(SOCKET socket) {
    WSAPOLLFD poll{socket, POLLRDNORM, 0};
    // WSAPoll counts sockets with any event, errors included, so true can also mean that the next
    // receive reports an error. A timeout (0) and a failed call (SOCKET_ERROR) both give false.
    return ::WSAPoll(&poll, 1, 5000) == 1;
}

struct Received {
    int error = 0;  // WSAGetLastError() of a failed receive
    std::string data;
    udp::endpoint from;
};

// Takes one datagram and returns a failure in `error` instead of stopping the test, since one test
// expects a failure. A datagram longer than the 2048-byte buffer would be such a failure; the ones
// read through here have at most 100 bytes.
Received receive(SOCKET socket) {
    Received result;
    std::array<char, 2048> buffer{};
    sockaddr_storage from{};
    int size = sizeof from;
    const int length = ::recvfrom(socket, buffer.data(), static_cast<int>(buffer.size()), 0,
                                  reinterpret_cast<sockaddr*>(&from), &size);
    if (length == SOCKET_ERROR) {
        result.error = ::WSAGetLastError();
        return result;
    }
    result.data.assign(buffer.data(), static_cast<std::size_t>(length));
    udp::endpoint endpoint;
    // The raw address goes straight into the endpoint's storage, which works for both families:
    // the family field is part of the copied bytes, and `size` is 16 for IPv4 or 28 for IPv6.
    std::memcpy(endpoint.data(), &from, static_cast<std::size_t>(size));
    endpoint.resize(static_cast<std::size_t>(size));
    result.from = endpoint;
    return result;
}

// A port on 127.0.0.1 that nothing listens on: bound once, then closed.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    {
        // The inner scope closes the socket before the number is returned; otherwise the port
        // would still be open when the probe arrives.
        PlainSocket gone;
        port = gone.port();
    }
    return port;
}

class SessionSocket : public ::testing::Test {
  protected:
    // Supplies the executor the sockets are opened with. No test runs it, because the sends and
    // receives here are synchronous.
    asio::io_context context_;
};

TEST_F(SessionSocket, IsDualStackOnAnEphemeralPort) {
    auto socket = open_session_socket(context_.get_executor());
    ASSERT_TRUE(socket.has_value()) << socket.error().message();
    EXPECT_TRUE(is_dual_stack(*socket));
    EXPECT_NE(local_port(*socket), 0);
    // IPv6-only is off.
    DWORD v6_only = 1;
    int size = sizeof v6_only;
    ASSERT_EQ(::getsockopt(static_cast<SOCKET>(socket->native_handle()), IPPROTO_IPV6, IPV6_V6ONLY,
                           reinterpret_cast<char*>(&v6_only), &size),
              0);
    // The variable started at 1, so a zero must have come from getsockopt.
    EXPECT_EQ(v6_only, 0u);

    // The first socket is still open, so a second one can only succeed on another port. A fixed
    // port number would fail here.
    auto second = open_session_socket(context_.get_executor());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_NE(local_port(*second), local_port(*socket));
}

TEST_F(SessionSocket, TalksWithAnIPv4PeerThroughMappedAddresses) {
    auto socket = open_session_socket(context_.get_executor());
    ASSERT_TRUE(socket.has_value()) << socket.error().message();
    // Receiving on the raw handle shows the address and error code as Winsock gives them, before
    // Asio could change either.
    const auto native = static_cast<SOCKET>(socket->native_handle());
    PlainSocket peer;
    ASSERT_TRUE(peer.ok());

    ASSERT_TRUE(peer.send_to("from v4", local_port(*socket)));
    ASSERT_TRUE(readable(native));
    const auto got = receive(native);
    ASSERT_EQ(got.error, 0);
    EXPECT_EQ(got.data, "from v4");
    EXPECT_TRUE(got.from.address().is_v6());
    EXPECT_EQ(canonical_address(got.from),
              udp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));

    // The opposite direction: an IPv6 socket needs an IPv6 destination, so the IPv4 endpoint is
    // mapped before sending.
    const auto to = address_for_socket(
        *socket, udp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
    ASSERT_TRUE(to.has_value());
    EXPECT_TRUE(to->address().to_v6().is_v4_mapped());
    std::error_code ec;
    socket->send_to(asio::buffer(std::string("to v4")), *to, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(readable(peer.handle()));
    const auto back = receive(peer.handle());
    ASSERT_EQ(back.error, 0);
    EXPECT_EQ(back.data, "to v4");
}

TEST_F(SessionSocket, ADatagramToAClosedPortDoesNotFailTheNextReceive) {
    auto socket = open_session_socket(context_.get_executor());
    ASSERT_TRUE(socket.has_value()) << socket.error().message();
    const auto native = static_cast<SOCKET>(socket->native_handle());
    PlainSocket peer;
    ASSERT_TRUE(peer.ok());

    const std::uint16_t dead = closed_port();
    std::error_code ec;
    socket->send_to(asio::buffer(std::string("probe")),
                    udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), dead), 0, ec);
    // The send succeeds even though nobody listens; the unreachable report can only come back
    // later.
    ASSERT_FALSE(ec) << ec.message();
    // Give the port-unreachable answer time to come back before the real datagram.
    ::Sleep(200);
    ASSERT_TRUE(peer.send_to("after the probe", local_port(*socket)));
    ASSERT_TRUE(readable(native));
    const auto got = receive(native);
    // A report that was let through would make this receive fail with WSAECONNRESET, as the next
    // test shows on a plain socket.
    EXPECT_EQ(got.error, 0) << "WSAGetLastError " << got.error;
    EXPECT_EQ(got.data, "after the probe");
}

// The same exchange on a socket that reports unreachable ports, to show what the option turns
// off where the system reports them at all.
TEST_F(SessionSocket, WithoutTheOptionTheReportFailsTheReceive) {
    // PlainSocket sets no socket options, so it shows the system's default behaviour.
    PlainSocket reporting;
    ASSERT_TRUE(reporting.ok());
    PlainSocket peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(reporting.send_to("probe", closed_port()));
    ::Sleep(200);
    ASSERT_TRUE(peer.send_to("after the probe", reporting.port()));
    ASSERT_TRUE(readable(reporting.handle()));
    const auto got = receive(reporting.handle());
    // No error means the datagram came through directly, so there is no report to compare with and
    // the test is skipped, not failed.
    if (got.error == 0) {
        GTEST_SKIP() << "this system does not report unreachable ports on UDP sockets";
    }
    EXPECT_EQ(got.error, WSAECONNRESET);
    // The report took the place of one receive; the datagram is still there.
    const auto second_try = receive(reporting.handle());
    EXPECT_EQ(second_try.error, 0);
    EXPECT_EQ(second_try.data, "after the probe");
}

TEST_F(SessionSocket, SendsAndReceivesBatches) {
    auto socket = open_session_socket(context_.get_executor());
    ASSERT_TRUE(socket.has_value()) << socket.error().message();
    const auto native = static_cast<NativeSocket>(socket->native_handle());
    auto support = prepare_batch_io(native);
    PlainSocket peer;
    ASSERT_TRUE(peer.ok());

    // Three datagrams of 100, 100 and 50 bytes to the peer, addressed as the socket needs it.
    std::vector<std::uint8_t> payload(250);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The index ends at 249, so it fits a byte and every byte of the payload is different.
        payload[i] = static_cast<std::uint8_t>(i);
    }
    const auto to = address_for_socket(
        *socket, udp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
    ASSERT_TRUE(to.has_value());
    RawAddress raw;
    // RawAddress carries the bytes and their length separately, so both have to be filled in from
    // the endpoint.
    std::memcpy(raw.bytes.data(), to->data(), to->size());
    raw.size = to->size();
    // The payload is one run of 250 bytes cut every 100: two full datagrams and a last one with
    // the remaining 50. `sent` counts bytes, so it must be 250 and not 3.
    const auto sent = send_datagrams(native, raw, payload, 100, support);
    EXPECT_FALSE(sent.error) << sent.error.message();
    EXPECT_EQ(sent.sent, payload.size());
    std::vector<std::size_t> sizes;
    // Ends after three datagrams or at the first wait that times out, so a lost one shows as a
    // shorter list instead of a hang.
    while (sizes.size() < 3 && readable(peer.handle())) {
        const auto got = receive(peer.handle());
        ASSERT_EQ(got.error, 0);
        sizes.push_back(got.data.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));

    // Two datagrams back, both taken by one receive; then nothing is waiting.
    ASSERT_TRUE(peer.send_to("one", local_port(*socket)));
    ASSERT_TRUE(peer.send_to("two", local_port(*socket)));
    ::Sleep(100);
    ASSERT_TRUE(readable(static_cast<SOCKET>(native)));
    BatchReceiver receiver(support);
    std::error_code error;
    // Both datagrams must already be queued, because a single call has to return them together;
    // the pause above gives the second one time to arrive.
    const auto batch = receiver.receive(native, error);
    EXPECT_FALSE(error) << error.message();
    // Stops the test on any other count, since the lines below index both entries.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(std::string(batch[0].data.begin(), batch[0].data.end()), "one");
    EXPECT_EQ(std::string(batch[1].data.begin(), batch[1].data.end()), "two");
    udp::endpoint from;
    std::memcpy(from.data(), batch[0].from.bytes.data(), batch[0].from.size);
    from.resize(batch[0].from.size);
    EXPECT_EQ(canonical_address(from),
              udp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
    // An empty queue is no error: the receiver returns an empty batch and leaves `error` clear.
    // This second call comes after the last use of `batch`, so the checks above do not depend on
    // its data outliving another receive.
    EXPECT_TRUE(receiver.receive(native, error).empty());
    EXPECT_FALSE(error) << error.message();
}

TEST_F(SessionSocket, ADatagramLargerThanABufferIsSkipped) {
    auto socket = open_session_socket(context_.get_executor());
    ASSERT_TRUE(socket.has_value()) << socket.error().message();
    const auto native = static_cast<NativeSocket>(socket->native_handle());
    const auto support = prepare_batch_io(native);
    PlainSocket peer;
    ASSERT_TRUE(peer.ok());

    // The large datagram goes first, so the small one is found only if the receiver carries on
    // past the one that does not fit.
    ASSERT_TRUE(peer.send_to(std::string(3000, 'x'), local_port(*socket)));
    ASSERT_TRUE(peer.send_to("small", local_port(*socket)));
    ::Sleep(100);
    ASSERT_TRUE(readable(static_cast<SOCKET>(native)));
    BatchReceiver receiver(support);
    std::error_code error;
    const auto batch = receiver.receive(native, error);
    // The skipped datagram must leave no trace: no error, and no entry holding its first bytes,
    // which would make the batch two long.
    EXPECT_FALSE(error) << error.message();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(std::string(batch[0].data.begin(), batch[0].data.end()), "small");
}

}  // namespace
}  // namespace varnik::net
