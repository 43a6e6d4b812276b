#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/bytes.hpp"
#include "net/nat_type.hpp"

namespace varnik::net {

// STUN Binding (RFC 5389, the subset a client needs to learn its public mapping).
inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;
inline constexpr std::size_t stun_header_size = 20;
inline constexpr std::chrono::milliseconds stun_attempt_wait{900};
inline constexpr int stun_attempts = 2;
inline constexpr std::size_t stun_answers_wanted = 2;

using StunTransactionId = std::array<std::uint8_t, 12>;
using StunRequest = std::array<std::uint8_t, stun_header_size>;

// What one server saw as our address, in canonical form.
struct StunResult {
    asio::ip::udp::endpoint mapped;

    friend bool operator==(const StunResult&, const StunResult&) = default;
};

// A Binding request without attributes.
StunRequest make_binding_request(const StunTransactionId& transaction);

// The mapped address of a Binding success response to `transaction`, canonical: the first
// XOR-MAPPED-ADDRESS, else the last usable MAPPED-ADDRESS; nothing when the datagram is not such a
// response or carries neither.
std::optional<asio::ip::udp::endpoint> parse_binding_response(ByteView datagram,
                                                              const StunTransactionId& transaction);

// Asks the servers ("host:port", "[v6]:port") in order from the session socket and returns at
// most two answers in the order obtained. A server that cannot be resolved or reached, that
// repeats an address already asked, or that stays silent for both 900 ms attempts is skipped;
// nothing fails the whole query. Datagrams from anyone but the server being asked are dropped.
// Runs on the socket's executor; the socket must not be used by anyone else meanwhile, and
// `servers` must outlive the call.
asio::awaitable<std::vector<StunResult>> query_stun_servers(
    asio::ip::udp::socket& socket, const std::vector<std::string>& servers);

// Two equal answers (address and port) mean one mapping for every destination: Easy; two
// different ones: Hard; fewer than two: Unknown.
NatType classify_nat(std::span<const StunResult> results);

}  // namespace varnik::net
