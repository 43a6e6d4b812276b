#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "net/candidate.hpp"
#include "net/interfaces.hpp"
#include "net/nat_type.hpp"

namespace varnik::net {

// The session settings gathering reads.
struct GatherOptions {
    std::vector<std::string> stun_servers;
    bool upnp_enabled = true;
    bool include_loopback = false;
};

// The UPnP step: maps the given local port on the router and yields the router's external IPv4
// address with the external port granted, or nothing. Whoever supplies it keeps the mapping and
// removes it at the end of the session.
using PortMapper =
    std::function<asio::awaitable<std::optional<asio::ip::udp::endpoint>>(std::uint16_t port)>;

using InterfaceLister =
    std::function<std::expected<std::vector<InterfaceAddress>, std::error_code>()>;

// The platform services gathering uses; replaced by fakes in tests.
struct GatherServices {
    InterfaceLister list_interfaces = list_interface_addresses;
    PortMapper map_port;  // empty: no UPnP step
};

struct GatherResult {
    asio::ip::udp::socket socket;
    std::vector<net::Candidate> candidates;  // host candidates, then reflexive, then UPnP
    NatType nat_type = NatType::Unknown;
};

struct GatherError {
    enum class Kind { Socket, NoAddress };

    Kind kind;
    std::error_code system;  // for Socket

    std::string text() const;
};

// Host candidates with `port` from the listed addresses: unspecified, multicast and link-local
// addresses, addresses of interfaces that are down and, unless `include_loopback`, loopback
// addresses are left out; duplicates count once; the listing order is kept.
std::vector<net::Candidate> host_candidates_from(std::span<const InterfaceAddress> addresses,
                                                 std::uint16_t port, bool include_loopback);

// The same from this machine's interfaces; none when they cannot be listed.
std::vector<net::Candidate> host_candidates(
    std::uint16_t port, bool include_loopback,
    const InterfaceLister& list_interfaces = list_interface_addresses);

// Opens the session socket on the calling coroutine's executor and gathers on it: host
// candidates (IPv6 ones only on a dual-stack socket), the first STUN answer as the reflexive
// candidate and the NAT class, then the UPnP mapping when enabled. Fails when the socket cannot be
// opened or when no candidate at all was found. The arguments must outlive the call.
asio::awaitable<std::expected<GatherResult, GatherError>> gather_candidates(
    const GatherOptions& options, const GatherServices& services);
// The same with this machine's interfaces and no UPnP step.
asio::awaitable<std::expected<GatherResult, GatherError>> gather_candidates(
    const GatherOptions& options);

// Gathers on an already open session socket, which moves into the result; on error the socket is
// left to the caller. `options` and `services` must outlive the call.
asio::awaitable<std::expected<GatherResult, GatherError>> gather_on_socket(
    asio::ip::udp::socket& socket, const GatherOptions& options, const GatherServices& services);

}  // namespace varnik::net
