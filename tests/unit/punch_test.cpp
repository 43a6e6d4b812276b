/*
 * Tests the UDP hole-punching handshake at two levels. The first tests pin the probe's byte layout
 * and what check_probe accepts, and show that a PunchTargets snapshot survives a replacement. The
 * PunchTest cases then run punch on real loopback sockets: one io_context drives every coroutine,
 * while hand-made datagrams from plain sockets stand in for the peer. An outcome is stored only
 * when punch ends, so each case runs the io_context before it looks at the result. Sockets, target
 * lists and result slots are passed by reference and must outlive that run.
 */
#include "net/punch.hpp"

#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "common/crypto.hpp"
#include "net/receive_until.hpp"
#include "net/udp_socket.hpp"
#include "support/run_coroutine.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

const net::SessionId session_id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const net::PunchKey punch_key{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                              0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Copies a probe into a resizable buffer, so tests can shorten, extend or alter it before passing
// it to check_probe or send.
Bytes bytes_of(const Probe& probe) {
    return Bytes(probe.begin(), probe.end());
}

TEST(Probe, IsMagicRoleAndTruncatedHmacOverLabelSessionAndRole) {
    const auto probe = make_probe(session_id, punch_key, PunchRole::Viewer);
    EXPECT_EQ(as_text(ByteView(probe).first(4)), "HPUN");
    EXPECT_EQ(probe[4], 1);
    // The tag is what the other side recomputes, so its input is part of the wire format.
    const std::string_view label = "varnik-punch";
    Bytes message(label.begin(), label.end());
    message.insert(message.end(), session_id.begin(), session_id.end());
    message.push_back(1);
    const auto mac = crypto::hmac_sha256(punch_key, message);
    // The range ends with the probe, so only the first 16 of the 32 HMAC bytes are compared: 4
    // magic + 1 role + 16 tag = 21 bytes.
    EXPECT_TRUE(std::equal(probe.begin() + 5, probe.end(), mac.begin()));
}

TEST(Probe, CheckAcceptsOnlyProbesOfThisSessionAndKey) {
    auto other_key = punch_key;
    // A single flipped bit (0xa0 becomes 0xa1) has to be enough to make the tag differ.
    other_key[0] ^= 1;
    auto other_session = session_id;
    other_session[15] ^= 1;
    const auto host = bytes_of(make_probe(session_id, punch_key, PunchRole::Host));

    EXPECT_EQ(check_probe(host, session_id, punch_key), PunchRole::Host);
    EXPECT_EQ(check_probe(bytes_of(make_probe(session_id, punch_key, PunchRole::Viewer)),
                          session_id, punch_key),
              PunchRole::Viewer);

    struct Case {
        const char* name;
        Bytes datagram;
    };
    std::vector<Case> cases = {
        {"other key", bytes_of(make_probe(session_id, other_key, PunchRole::Viewer))},
        {"other session", bytes_of(make_probe(other_session, punch_key, PunchRole::Viewer))},
        {"20 bytes", Bytes(host.begin(), host.end() - 1)},
        {"22 bytes",
         [&] {
             auto b = host;
             b.push_back(0);
             return b;
         }()},
        {"other magic",
         [&] {
             auto b = host;
             b[3] = 'X';
             return b;
         }()},
        {"role changed, tag kept",
         [&] {
             auto b = host;
             // Host is role 0 and Viewer is role 1. The tag was computed over role 0, so
             // relabelling the probe must invalidate it even though 1 is a legal role.
             b[4] = 1;
             return b;
         }()},
        {"tag changed",
         [&] {
             auto b = host;
             // Index 20 is the last byte of the probe, so this case is rejected only if the
             // comparison covers the tag to its very end.
             b[20] ^= 0x80;
             return b;
         }()},
        {"empty", {}},
    };
    // A role other than 0 or 1, even with a tag made for it, is not a probe.
    {
        const std::string_view label = "varnik-punch";
        Bytes message(label.begin(), label.end());
        message.insert(message.end(), session_id.begin(), session_id.end());
        message.push_back(2);
        const auto mac = crypto::hmac_sha256(punch_key, message);
        Bytes role2{'H', 'P', 'U', 'N', 2};
        // Sixteen tag bytes bring this to the regular 21 bytes with correct magic and a matching
        // tag, which leaves the role value as the sole reason to reject it.
        role2.insert(role2.end(), mac.begin(), mac.begin() + 16);
        cases.push_back({"role 2", role2});
    }
    for (const auto& c : cases) {
        EXPECT_FALSE(check_probe(c.datagram, session_id, punch_key)) << c.name;
    }
}

TEST(BroadcastCell, ReadersKeepTheirSnapshotWhenTheValueIsReplaced) {
    PunchTargets targets({udp::endpoint(make_address("192.0.2.1"), 1)});
    // Holds on to the list as it is now. The checks below read it again after set, so a
    // replacement must publish a new list and not modify this one in place.
    const auto before = targets.get();
    targets.set(
        {udp::endpoint(make_address("192.0.2.2"), 2), udp::endpoint(make_address("192.0.2.3"), 3)});
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ(before->front().port(), 1);
    const auto after = targets.get();
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ(after->front().port(), 2);
}

// Pairs the socket's port with the IPv4 loopback address. The result serves both as a destination
// and as the expected value for the plain IPv4 endpoint that punch reports.
udp::endpoint loopback_of(const udp::socket& socket) {
    return {make_address("127.0.0.1"), local_port(socket)};
}

using PunchOutcome = std::expected<udp::endpoint, NetError>;

// Shares one io_context between the punch under test and the simulated peer. The sockets are
// locals of each test, so they are destroyed before io_, which they depend on.
class PunchTest : public ::testing::Test {
  protected:
    udp::socket session_socket() {
        auto socket = open_session_socket(io_.get_executor());
        EXPECT_TRUE(socket.has_value());
        return std::move(*socket);
    }

    // A plain IPv4 socket on loopback that plays the other side by hand.
    udp::socket raw_socket() {
        // Port 0 lets the system pick a free port. The socket is bound from here on, so datagrams
        // sent to it queue up even while nobody is reading.
        return udp::socket(io_, udp::endpoint(make_address("127.0.0.1"), 0));
    }

    // Starts punching; the outcome lands in `out` when it ends.
    void start_punch(udp::socket& socket, const PunchTargets& targets, PunchRole role,
                     std::chrono::steady_clock::duration limit, std::optional<PunchOutcome>& out) {
        // The coroutine makes progress only while io_ runs. It keeps references to socket, targets
        // and out, so the caller must keep all three alive until it has ended.
        asio::co_spawn(
            io_,
            [&socket, &targets, role, limit, &out]() -> asio::awaitable<void> {
                auto outcome = co_await punch(socket, targets, session_id, punch_key, role, limit);
                out = std::move(outcome);
            },
            [](std::exception_ptr error) {
                // Rethrowing here carries an exception out through io_.run() into the test;
                // otherwise the only trace would be an empty out.
                if (error) {
                    std::rethrow_exception(error);
                }
            });
    }

    // Waits up to five seconds for one datagram on `socket`; its bytes, or nothing.
    asio::awaitable<std::optional<Bytes>> receive(udp::socket& socket, udp::endpoint& from) {
        // Much larger than a 21-byte probe, so an overlong datagram keeps its real length and is
        // not cut down to something that looks valid.
        std::array<std::uint8_t, 128> buffer{};
        const auto got =
            co_await receive_until(socket, buffer, from, std::chrono::steady_clock::now() + 5s);
        if (got.status != ReceiveResult::Status::Datagram) {
            co_return std::nullopt;
        }
        co_return Bytes(buffer.begin(), buffer.begin() + got.size);
    }

    static void send(udp::socket& from, const Bytes& datagram, const udp::endpoint& to) {
        from.send_to(asio::buffer(datagram), to);
    }

    // Reads every datagram already queued on `socket` without waiting.
    static std::vector<Bytes> drain(udp::socket& socket) {
        std::vector<Bytes> datagrams;
        // With an empty queue, receive_from now reports an error where it would otherwise block,
        // and that error ends the loop. The socket stays in this mode afterwards.
        socket.non_blocking(true);
        std::array<std::uint8_t, 128> buffer{};
        udp::endpoint from;
        for (;;) {
            std::error_code ec;
            const auto size = socket.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) {
                break;
            }
            datagrams.emplace_back(buffer.begin(), buffer.begin() + size);
        }
        return datagrams;
    }

    asio::io_context io_;
};

TEST_F(PunchTest, HostAndViewerFindEachOther) {
    auto host = session_socket();
    auto viewer = session_socket();
    // The host listens only; the viewer knows the host's address from the invite.
    PunchTargets host_targets;
    PunchTargets viewer_targets({loopback_of(host)});
    std::optional<PunchOutcome> host_result;
    std::optional<PunchOutcome> viewer_result;
    start_punch(host, host_targets, PunchRole::Host, 10s, host_result);
    start_punch(viewer, viewer_targets, PunchRole::Viewer, 10s, viewer_result);
    io_.run();

    // The outer optional tells whether punch ended at all, the inner expected whether it found a
    // peer; the double dereference further down then yields the endpoint.
    ASSERT_TRUE(host_result && *host_result) << (host_result ? host_result->error().text() : "");
    ASSERT_TRUE(viewer_result && *viewer_result)
        << (viewer_result ? viewer_result->error().text() : "");
    // Both in canonical form: IPv4, although the dual-stack sockets saw ::ffff:127.0.0.1.
    EXPECT_EQ(**host_result, loopback_of(viewer));
    EXPECT_EQ(**viewer_result, loopback_of(host));
}

TEST_F(PunchTest, ValidProbeIsAnsweredWithExactlyThreeProbes) {
    auto host = session_socket();
    auto viewer = raw_socket();
    send(viewer, bytes_of(make_probe(session_id, punch_key, PunchRole::Viewer)), loopback_of(host));
    // With no targets the host has nobody to probe on its own, so whatever the viewer socket
    // receives is an answer and can be counted exactly.
    PunchTargets no_targets;
    std::optional<PunchOutcome> result;
    start_punch(host, no_targets, PunchRole::Host, 10s, result);
    io_.run();

    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, viewer.local_endpoint());
    const auto answers = drain(viewer);
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) {
        EXPECT_EQ(check_probe(answer, session_id, punch_key), PunchRole::Host);
    }
}

TEST_F(PunchTest, ForeignAndOwnRoleProbesDoNotEndPunching) {
    auto host = session_socket();
    auto other = raw_socket();
    const auto to_host = loopback_of(host);
    auto other_key = punch_key;
    other_key[5] ^= 1;
    auto other_session = session_id;
    other_session[0] ^= 1;
    const auto own = bytes_of(make_probe(session_id, punch_key, PunchRole::Host));
    // Five datagrams that must not count: wrong key, wrong session, a valid probe carrying the
    // host's own role, one cut to 20 bytes, and the bare magic.
    send(other, bytes_of(make_probe(session_id, other_key, PunchRole::Viewer)), to_host);
    send(other, bytes_of(make_probe(other_session, punch_key, PunchRole::Viewer)), to_host);
    send(other, own, to_host);
    send(other, Bytes(own.begin(), own.end() - 1), to_host);
    send(other, Bytes{'H', 'P', 'U', 'N'}, to_host);

    // The host also targets its own address, so its own probes come back to it (hairpin).
    PunchTargets targets({to_host});
    std::optional<PunchOutcome> result;
    // This attempt is meant to run out of time, so the limit is short; the 10s used elsewhere is
    // just an upper bound for attempts that succeed.
    start_punch(host, targets, PunchRole::Host, 300ms, result);
    io_.run();
    // Once run has returned for lack of work, the context counts as stopped. Without restart the
    // second run would return at once and leave result empty.
    io_.restart();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, NetError::Kind::DirectFailed);
    EXPECT_EQ(result->error().text(), "a direct connection could not be established");

    // The same socket still completes on a genuine probe.
    send(other, bytes_of(make_probe(session_id, punch_key, PunchRole::Viewer)), to_host);
    result.reset();
    start_punch(host, targets, PunchRole::Host, 10s, result);
    io_.run();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, other.local_endpoint());
}

TEST_F(PunchTest, ReplacedTargetListIsUsedFromTheNextTick) {
    auto viewer = session_socket();
    auto first = raw_socket();
    auto second = raw_socket();
    PunchTargets targets({first.local_endpoint()});
    std::optional<PunchOutcome> result;
    start_punch(viewer, targets, PunchRole::Viewer, 10s, result);

    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        udp::endpoint from;
        const auto old_list = co_await receive(first, from);
        EXPECT_TRUE(old_list && check_probe(*old_list, session_id, punch_key) == PunchRole::Viewer);

        targets.set({second.local_endpoint()});
        const auto new_list = co_await receive(second, from);
        EXPECT_TRUE(new_list && check_probe(*new_list, session_id, punch_key) == PunchRole::Viewer);
        // Whatever reached the first target before the change is read away now; the next tick
        // must reach the second target only.
        drain(first);
        // A further probe at the second socket shows that punching is still going on, so silence
        // at the first one is due to the new list.
        const auto next_tick = co_await receive(second, from);
        EXPECT_TRUE(next_tick.has_value());
        EXPECT_TRUE(drain(first).empty());

        // from holds the viewer's address as taken from its last probe. This answer lets punch
        // finish before its limit.
        send(second, bytes_of(make_probe(session_id, punch_key, PunchRole::Host)), from);
    });
    // The coroutine above ends right after sending, so punch may still have to read the answer and
    // store its outcome.
    io_.run();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, second.local_endpoint());
}

TEST_F(PunchTest, IPv6TargetsAreLeftOutOnAnIPv4OnlySocket) {
    udp::socket viewer(io_, udp::endpoint(udp::v4(), 0));
    // A real bound socket, so a probe sent to it by mistake would be queued and show up in drain.
    udp::socket v6_target(io_, udp::endpoint(make_address("::1"), 0));
    auto v4_target = raw_socket();
    // The IPv6 entry comes first, so a punch that gave up on it would never reach the IPv4 target.
    PunchTargets targets({v6_target.local_endpoint(), v4_target.local_endpoint()});
    std::optional<PunchOutcome> result;
    start_punch(viewer, targets, PunchRole::Viewer, 10s, result);

    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        udp::endpoint from;
        const auto probe = co_await receive(v4_target, from);
        EXPECT_TRUE(probe.has_value());
        EXPECT_TRUE(drain(v6_target).empty());
        send(v4_target, bytes_of(make_probe(session_id, punch_key, PunchRole::Host)), from);
    });
    io_.run();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, v4_target.local_endpoint());
}

TEST_F(PunchTest, UnusableSocketIsASocketError) {
    // Constructed without a protocol, so it has no underlying descriptor and operations on it
    // fail.
    udp::socket never_opened(io_);
    PunchTargets targets;
    std::optional<PunchOutcome> result;
    start_punch(never_opened, targets, PunchRole::Viewer, 10s, result);
    io_.run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // The kind must differ from DirectFailed, which is what running out of time gives, so callers
    // can tell a broken socket from an unreachable peer.
    EXPECT_EQ(result->error().kind, NetError::Kind::Socket);
}

}  // namespace
}  // namespace varnik::net
