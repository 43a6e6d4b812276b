#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

namespace varnik::net {

// The one UDP socket of a session. It serves STUN, the UPnP mapping, the candidates, hole punching
// and finally the QUIC endpoint, so that the public mapping learned and opened on the way is the
// one QUIC uses. It is handed on by moving it; nothing closes or rebinds it in between.
//
// Prefers an IPv6 dual-stack socket bound to [::]:port (IPv6-only off, so IPv4 peers appear as
// ::ffff:a.b.c.d); if that cannot be made, logs the warning "dual-stack bind failed, using IPv4
// only" and binds 0.0.0.0:port. On Windows, ICMP port-unreachable answers are kept from failing
// later receives (udp_socket_platform.hpp). No other socket option is set here (the QUIC endpoint
// enlarges the buffers when it takes the socket over). Port 0 lets the system choose.
std::expected<asio::ip::udp::socket, std::error_code> open_session_socket(
    const asio::any_io_executor& executor, std::uint16_t port = 0);

// The form every address coming out of the socket layer is compared and reported in: an
// IPv4-mapped IPv6 address becomes the IPv4 address with the same port; any other IPv6 address
// keeps address and port and loses flow label and scope; an IPv4 address is unchanged.
asio::ip::udp::endpoint canonical_address(const asio::ip::udp::endpoint& address);

// Whether the socket is bound to the IPv6 family (dual-stack) rather than IPv4 only.
bool is_dual_stack(const asio::ip::udp::socket& socket);

// The destination to pass to the socket for `peer`: on a dual-stack socket an IPv4 peer is
// addressed in its IPv4-mapped IPv6 form; on an IPv4-only socket an IPv6 peer cannot be reached
// and the result is empty.
std::optional<asio::ip::udp::endpoint> address_for_socket(const asio::ip::udp::socket& socket,
                                                          const asio::ip::udp::endpoint& peer);

// The port all candidates carry; 0 when the socket is not bound.
std::uint16_t local_port(const asio::ip::udp::socket& socket);

}  // namespace varnik::net
