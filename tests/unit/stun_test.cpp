/*
 * Tests the STUN client from bytes to network traffic. The first tests build a binding request and
 * feed hand-made responses to the parser, using one fixed transaction id for both encoding and
 * decoding. A table then checks how pairs of results are classified as a NAT type. The remaining
 * tests send real datagrams over loopback: the fixture starts fake servers, runs the query
 * coroutine on a shared io_context, and the tests compare both the returned mappings and the
 * requests the servers recorded. Servers must be created before the query, because their names
 * carry the ports to ask.
 */
#include "net/stun.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "net/udp_socket.hpp"
#include "support/fake_stun_server.hpp"
#include "support/run_coroutine.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using testing::address_value;
using testing::FakeStunServer;
using testing::stun_attribute;
using testing::stun_mapped_address;
using testing::stun_xor_mapped_address;
using testing::StunMessage;

// make_address throws on text that is not an IP address, so a mistyped literal fails the test
// instead of producing an empty endpoint.
udp::endpoint endpoint(const char* address, std::uint16_t port) {
    return {make_address(address), port};
}

// Must be the id used both to build a message and to parse it: the parser compares it, and the XOR
// form of an IPv6 address is masked with it as well as with the cookie.
constexpr StunTransactionId transaction{0x10, 0x21, 0x32, 0x43, 0x54, 0x65,
                                        0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb};

TEST(BindingRequest, IsTwentyBytesWithCookieAndTransaction) {
    const auto request = make_binding_request(transaction);
    // In network byte order: type 0x0001 (binding request), length 0 because no attributes follow,
    // then the magic cookie 0x2112A442. The transaction id fills the bytes from offset 8 to the
    // end at 20.
    const std::array<std::uint8_t, 8> header{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), request.begin()));
    EXPECT_TRUE(std::equal(transaction.begin(), transaction.end(), request.begin() + 8));
}

// Encodes the address in its masked form, so a correct result shows that the parser removed the
// mask.
Bytes xor_attr(const udp::endpoint& address) {
    return stun_attribute(stun_xor_mapped_address, address_value(address, true, transaction));
}

// Encodes the address in the clear. The transaction is passed only because address_value takes one
// for both forms.
Bytes mapped_attr(const udp::endpoint& address) {
    return stun_attribute(stun_mapped_address, address_value(address, false, transaction));
}

// An attribute header claiming `length` bytes, with whatever follows it.
Bytes raw_attr(std::uint16_t type, std::uint16_t length, std::size_t actual_bytes) {
    // The claimed length is written high byte first and is independent of the bytes really added,
    // which is what lets the cases below lie about an attribute's size.
    Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.resize(out.size() + actual_bytes, 0xee);
    return out;
}

TEST(ParseBindingResponse, DecodesAndChoosesAttributes) {
    const auto v4 = endpoint("203.0.113.5", 40000);
    const auto v6 = endpoint("2001:db8::1:5", 443);
    const auto other = endpoint("198.51.100.9", 1234);
    // An address attribute whose value is too short for its family is ignored.
    auto short_v6 = address_value(v6, true, transaction);
    // A full IPv6 value takes 20 bytes: 4 for family and port, 16 for the address. Eight bytes
    // would be enough for IPv4, so this case passes only if the length is checked against the
    // family.
    short_v6.resize(8);
    auto short_v4 = address_value(v4, false, transaction);
    // One byte less than the 8 that an IPv4 value needs.
    short_v4.resize(7);

    struct Case {
        const char* name;
        std::vector<Bytes> attributes;
        std::optional<udp::endpoint> expected;
    };
    // An XOR address beats a plain one in either order, and a plain one is kept as the fallback
    // when the walk ends early. In the over-long case the attribute claims 200 bytes while only 16
    // remain (4 of filler and the 12-byte XOR attribute), so the walk stops and the XOR address
    // behind it must not be found. An empty expected value means that no endpoint is returned.
    const std::vector<Case> cases = {
        {"xor IPv4", {xor_attr(v4)}, v4},
        {"xor IPv6", {xor_attr(v6)}, v6},
        {"mapped only, unchanged", {mapped_attr(other)}, other},
        {"mapped IPv4-mapped IPv6 is canonical",
         {mapped_attr(endpoint("::ffff:198.51.100.9", 1234))},
         other},
        {"xor wins after mapped", {mapped_attr(other), xor_attr(v4)}, v4},
        {"xor wins before mapped", {xor_attr(v4), mapped_attr(other)}, v4},
        {"unknown attribute with padding is skipped",
         {stun_attribute(0x8022, Bytes{'a', 'b', 'c', 'd', 'e'}), xor_attr(v6)},
         v6},
        {"short xor IPv6 falls back to mapped",
         {mapped_attr(other), stun_attribute(stun_xor_mapped_address, short_v6)},
         other},
        {"short mapped IPv4 is ignored", {stun_attribute(stun_mapped_address, short_v4)}, {}},
        {"no address attribute", {stun_attribute(0x8022, Bytes{'x'})}, {}},
        {"over-long attribute ends the walk, earlier mapped kept",
         {mapped_attr(other), raw_attr(0x8022, 200, 4), xor_attr(v4)},
         other},
        {"over-long xor attribute is not read", {raw_attr(stun_xor_mapped_address, 12, 8)}, {}},
        {"truncated attribute header ends the walk",
         {mapped_attr(other), Bytes{0x00, 0x20}},
         other},
    };
    for (const auto& c : cases) {
        StunMessage message;
        message.transaction = transaction;
        message.attributes = c.attributes;
        EXPECT_EQ(parse_binding_response(message.build(), transaction), c.expected) << c.name;
    }
}

TEST(ParseBindingResponse, RejectsWhatIsNotOurSuccessResponse) {
    // Returns a fresh valid message on each call, so that a case changes one thing without
    // affecting the next.
    const auto good = [] {
        StunMessage message;
        message.transaction = transaction;
        message.attributes = {xor_attr(endpoint("203.0.113.5", 40000))};
        return message;
    };
    // Shows that the unmodified message parses. Without this, the rejections below could pass for
    // a reason unrelated to the change each one makes.
    ASSERT_TRUE(parse_binding_response(good().build(), transaction));

    struct Case {
        const char* name;
        Bytes datagram;
    };
    std::vector<Case> cases;
    {
        auto m = good();
        // Flips a single bit in the last byte, so a comparison that stops short of the full 12
        // bytes would be caught.
        m.transaction[11] ^= 1;
        cases.push_back({"other transaction", m.build()});
    }
    {
        auto m = good();
        // The last digit differs from the real cookie, 0x2112A442.
        m.cookie = 0x2112A443;
        cases.push_back({"wrong cookie", m.build()});
    }
    {
        auto m = good();
        // 0x0111 is the binding error response. It carries a decodable address here, so only the
        // type can cause the rejection.
        m.type = 0x0111;
        cases.push_back({"error response", m.build()});
    }
    {
        auto m = good();
        // 0x0001 is the type of a request, as in the client's own datagram.
        m.type = 0x0001;
        cases.push_back({"request", m.build()});
    }
    {
        auto m = good();
        // The one attribute takes 12 bytes, a 4-byte header and an 8-byte IPv4 value, so 13
        // reaches past the end.
        m.declared_length = 13;  // one byte more than follows the header
        cases.push_back({"length past the datagram", m.build()});
    }
    {
        auto bytes = good().build();
        // One byte short of the 20-byte header.
        bytes.resize(19);
        cases.push_back({"shorter than a header", bytes});
    }
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_binding_response(c.datagram, transaction)) << c.name;
    }
}

TEST(ParseBindingResponse, IgnoresBytesAfterTheDeclaredLength) {
    // Attributes beyond the declared message length are not part of the message.
    StunMessage message;
    message.transaction = transaction;
    message.attributes = {mapped_attr(endpoint("198.51.100.9", 1)),
                          xor_attr(endpoint("203.0.113.5", 2))};
    // Twelve bytes cover just the first attribute. The XOR address after it would win if it were
    // read, so getting the plain address proves that the walk stopped at the declared length.
    message.declared_length = 12;
    EXPECT_EQ(parse_binding_response(message.build(), transaction), endpoint("198.51.100.9", 1));
}

// Fewer than two answers give Unknown, two equal endpoints give Easy, and a difference in port,
// address or address family gives Hard.
TEST(ClassifyNat, ComparesTheFirstTwoAnswers) {
    const StunResult a{endpoint("203.0.113.5", 40000)};
    const StunResult same{endpoint("203.0.113.5", 40000)};
    const StunResult other_port{endpoint("203.0.113.5", 40002)};
    const StunResult other_address{endpoint("203.0.113.6", 40000)};
    const StunResult v6{endpoint("2001:db8::5", 40000)};
    struct Case {
        std::vector<StunResult> results;
        NatType expected;
    };
    const Case cases[] = {
        {{}, NatType::Unknown},
        {{a}, NatType::Unknown},
        {{a, same}, NatType::Easy},
        {{a, other_port}, NatType::Hard},
        {{a, other_address}, NatType::Hard},
        {{a, v6}, NatType::Hard},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_nat(c.results), c.expected) << c.results.size();
    }
}

// The client's session socket and the fake servers, all on loopback.
class StunQueryTest : public ::testing::Test {
  protected:
    // run() returns once the context has no work left, so the servers are stopped first; one still
    // waiting for a datagram would keep it from returning.
    void TearDown() override {
        for (auto& server : servers_) {
            server->stop();
        }
        io_.run();
    }

    // Starts a fake server that reports `mapped` and `port` as the client's public endpoint. These
    // are only the contents of its answer; the address it really listens on is `listen`.
    FakeStunServer& server(const char* mapped, std::uint16_t port,
                           FakeStunServer::Behaviour behaviour = FakeStunServer::Behaviour::Answer,
                           const char* listen = "127.0.0.1") {
        // Servers are held through unique_ptr so that the references handed out earlier stay valid
        // when the vector grows.
        servers_.push_back(std::make_unique<FakeStunServer>(io_, make_address(listen),
                                                            endpoint(mapped, port), behaviour));
        return *servers_.back();
    }

    std::vector<StunResult> query(udp::socket& socket, const std::vector<std::string>& names) {
        std::vector<StunResult> results;
        // The lambda captures the socket, names and results by reference, so it relies on
        // run_coroutine returning only when the coroutine has finished.
        testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
            auto answers = co_await query_stun_servers(socket, names);
            results = std::move(answers);
        });
        return results;
    }

    udp::socket session_socket() {
        auto socket = open_session_socket(io_.get_executor());
        EXPECT_TRUE(socket.has_value());
        return std::move(*socket);
    }

    // Declared before the servers so that it is destroyed after them, since they are built on it.
    asio::io_context io_;
    std::vector<std::unique_ptr<FakeStunServer>> servers_;
};

TEST_F(StunQueryTest, StopsAfterTwoAnswersInListOrder) {
    auto& a = server("203.0.113.5", 40000);
    auto& b = server("203.0.113.5", 40002);
    auto& c = server("203.0.113.5", 40004);
    auto socket = session_socket();
    const auto results = query(socket, {a.name(), b.name(), c.name()});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].mapped, endpoint("203.0.113.5", 40000));
    EXPECT_EQ(results[1].mapped, endpoint("203.0.113.5", 40002));
    // Two answers are enough to classify, so the third server must not be contacted at all.
    EXPECT_TRUE(c.requests().empty());
    // The same address with ports 40000 and 40002 counts as a mapping that changes with the
    // destination.
    EXPECT_EQ(classify_nat(results), NatType::Hard);

    // Each server got one request of its own transaction.
    ASSERT_EQ(a.requests().size(), 1u);
    ASSERT_EQ(b.requests().size(), 1u);
    // A request is the bare header without attributes.
    EXPECT_EQ(a.requests()[0].size(), stun_header_size);
    EXPECT_NE(a.requests()[0], b.requests()[0]);
}

TEST_F(StunQueryTest, StrayAndMismatchedAnswersAreIgnored) {
    auto& noisy = server("203.0.113.7", 5000, FakeStunServer::Behaviour::Noisy);
    auto socket = session_socket();
    const auto results = query(socket, {noisy.name()});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].mapped, endpoint("203.0.113.7", 5000));
    // The right answer came within the first attempt, after the noise.
    EXPECT_EQ(noisy.requests().size(), 1u);
}

// The fake server answers only the second attempt. The resent bytes must be identical, transaction
// id included, so that an answer to either attempt would match.
TEST_F(StunQueryTest, SecondAttemptRepeatsTheSameRequest) {
    auto& late = server("203.0.113.8", 6000, FakeStunServer::Behaviour::AnswerSecondAttempt);
    auto socket = session_socket();
    const auto results = query(socket, {late.name()});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].mapped, endpoint("203.0.113.8", 6000));
    ASSERT_EQ(late.requests().size(), 2u);
    EXPECT_EQ(late.requests()[0], late.requests()[1]);
}

// The silent server uses up its two attempts and adds no result. The single answer that remains
// cannot be compared with another, hence Unknown.
TEST_F(StunQueryTest, SilentServerIsSkippedAfterTwoAttempts) {
    auto& silent = server("192.0.2.1", 1, FakeStunServer::Behaviour::Silent);
    auto& answering = server("203.0.113.9", 7000);
    auto socket = session_socket();
    const auto results = query(socket, {silent.name(), answering.name()});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].mapped, endpoint("203.0.113.9", 7000));
    EXPECT_EQ(silent.requests().size(), 2u);
    EXPECT_EQ(classify_nat(results), NatType::Unknown);
}

TEST_F(StunQueryTest, UnusableEntriesAreSkipped) {
    auto& a = server("203.0.113.10", 8000);
    auto socket = session_socket();
    const auto results =
        query(socket, {"no-port", "127.0.0.1:", ":3478", "127.0.0.1:stun", a.name()});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].mapped, endpoint("203.0.113.10", 8000));
}

TEST_F(StunQueryTest, NamesOfOneAddressAreAskedOnce) {
    auto& a = server("203.0.113.11", 9000);
    auto& b = server("203.0.113.11", 9000);
    const auto port = std::to_string(a.endpoint().port());
    auto socket = session_socket();
    const auto results =
        query(socket, {a.name(), "localhost:" + port, "[::ffff:127.0.0.1]:" + port, b.name()});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(classify_nat(results), NatType::Easy);
}

TEST_F(StunQueryTest, IPv6ServerOnDualStackSocket) {
    auto& v6 = server("2001:db8::7", 4444, FakeStunServer::Behaviour::Answer, "::1");
    auto socket = session_socket();
    // The ::1 server can be reached only if the session socket handles IPv6, so a socket without
    // it stops the test here instead of failing later on a missing answer.
    ASSERT_TRUE(is_dual_stack(socket));
    const auto results = query(socket, {v6.name()});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].mapped, endpoint("2001:db8::7", 4444));
}

TEST_F(StunQueryTest, IPv6ServerIsSkippedOnIPv4OnlySocket) {
    auto& v6 = server("2001:db8::7", 4444, FakeStunServer::Behaviour::Answer, "::1");
    auto& v4 = server("203.0.113.12", 4445);
    // Opened directly as IPv4 instead of through session_socket(), with port 0 so that the system
    // picks a free one.
    udp::socket socket(io_, udp::endpoint(udp::v4(), 0));
    const auto results = query(socket, {v6.name(), v4.name()});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].mapped, endpoint("203.0.113.12", 4445));
    EXPECT_TRUE(v6.requests().empty());
}

}  // namespace
}  // namespace varnik::net
