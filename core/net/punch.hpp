#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/bytes.hpp"
#include "net/broadcast_cell.hpp"
#include "net/candidate.hpp"
#include "net/net_error.hpp"

namespace varnik::net {

// Hole-punch probes: "HPUN", the sender's role, and the first 16 bytes of
// HMAC-SHA256(punch_key, label || session_id || role). Only holders of the invite can make one.
inline constexpr std::size_t probe_size = 21;
inline constexpr std::chrono::milliseconds probe_interval{20};
inline constexpr int confirmation_probes = 3;

enum class PunchRole : std::uint8_t { Host = 0, Viewer = 1 };

using Probe = std::array<std::uint8_t, probe_size>;

// Where the punch loop sends its probes. Whoever learns new addresses replaces the whole list; the
// loop reads the newest list at every tick.
using PunchTargets = BroadcastCell<std::vector<asio::ip::udp::endpoint>>;

Probe make_probe(const net::SessionId& session_id, const net::PunchKey& punch_key, PunchRole role);

// The sender's role when `datagram` is a probe made for this session with this key.
std::optional<PunchRole> check_probe(ByteView datagram, const net::SessionId& session_id,
                                     const net::PunchKey& punch_key);

// What punching heard that was not the probe it waits for. A side whose search fails heard
// nothing at all when the peer is gone (or drops everything this side sends); anything from one
// of the peer's addresses means something is there.
struct PunchHearing {
    bool from_targets = false;  // a datagram (other than an echo of the own probe) came from a target
};

// Sends the own probe to every current target every 20 ms (first at once) and listens. The first
// valid probe of the other role from address A is answered with three probes to A, and A is
// returned in canonical form. DirectFailed when `time_limit` passes first, Socket when the socket
// fails. Datagrams that are not such probes, including probes of the own role echoed back, are
// ignored, though noted in `heard` when given. The socket, the targets, the arrays and `heard`
// must outlive the call; nothing else may read from the socket meanwhile.
asio::awaitable<std::expected<asio::ip::udp::endpoint, NetError>> punch(
    asio::ip::udp::socket& socket, const PunchTargets& targets, const net::SessionId& session_id,
    const net::PunchKey& punch_key, PunchRole own_role,
    std::chrono::steady_clock::duration time_limit, PunchHearing* heard = nullptr);

}  // namespace varnik::net
