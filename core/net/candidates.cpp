#include "net/candidates.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "common/log.hpp"
#include "net/stun.hpp"
#include "net/udp_socket.hpp"

namespace varnik::net {

namespace {

using asio::ip::udp;
using net::Candidate;
using net::CandidateKind;

bool usable_v4(const std::array<std::uint8_t, 16>& b, bool include_loopback) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
        return false;  // unspecified
    }
    if (b[0] >= 224 && b[0] <= 239) {
        return false;  // multicast
    }
    if (b[0] == 169 && b[1] == 254) {
        return false;  // link-local
    }
    return b[0] != 127 || include_loopback;
}

bool usable_v6(const std::array<std::uint8_t, 16>& b, bool include_loopback) {
    const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
    if (zero_prefix && b[15] == 0) {
        return false;  // unspecified
    }
    if (b[0] == 0xff) {
        return false;  // multicast
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
        return false;  // link-local fe80::/10
    }
    return !(zero_prefix && b[15] == 1) || include_loopback;
}

void add_unique(std::vector<Candidate>& list, const Candidate& candidate) {
    if (std::find(list.begin(), list.end(), candidate) == list.end()) {
        list.push_back(candidate);
    }
}

}  // namespace

std::string GatherError::text() const {
    switch (kind) {
        case Kind::Socket:
            return "socket error: " + system.message();
        case Kind::NoAddress:
            break;
    }
    return "no reachable address was found on this device";
}

std::vector<Candidate> host_candidates_from(std::span<const InterfaceAddress> addresses,
                                            std::uint16_t port, bool include_loopback) {
    std::vector<Candidate> candidates;
    for (const auto& entry : addresses) {
        if (!entry.up) {
            continue;
        }
        udp::endpoint endpoint;
        if (entry.family == InterfaceAddress::Family::V4) {
            if (!usable_v4(entry.bytes, include_loopback)) {
                continue;
            }
            asio::ip::address_v4::bytes_type v4{};
            std::copy_n(entry.bytes.begin(), v4.size(), v4.begin());
            endpoint = udp::endpoint(asio::ip::address_v4(v4), port);
        } else {
            if (!usable_v6(entry.bytes, include_loopback)) {
                continue;
            }
            // Built from the bytes alone: no flow label, scope 0.
            endpoint = udp::endpoint(asio::ip::address_v6(entry.bytes), port);
        }
        add_unique(candidates, Candidate{CandidateKind::Host, endpoint});
    }
    return candidates;
}

std::vector<Candidate> host_candidates(std::uint16_t port, bool include_loopback,
                                       const InterfaceLister& list_interfaces) {
    const auto addresses = list_interfaces();
    if (!addresses) {
        spdlog::warn("network interfaces could not be listed error={}",
                     addresses.error().message());
        return {};
    }
    return host_candidates_from(*addresses, port, include_loopback);
}

asio::awaitable<std::expected<GatherResult, GatherError>> gather_on_socket(
    udp::socket& socket, const GatherOptions& options, const GatherServices& services) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) {
        co_return std::unexpected(GatherError{GatherError::Kind::Socket, ec});
    }
    const bool dual_stack = local.address().is_v6();

    auto candidates =
        host_candidates(local.port(), options.include_loopback, services.list_interfaces);
    if (!dual_stack) {
        std::erase_if(candidates, [](const Candidate& c) { return c.address.address().is_v6(); });
    }

    const auto answers = co_await query_stun_servers(socket, options.stun_servers);
    const auto nat_type = classify_nat(answers);
    if (!answers.empty()) {
        add_unique(candidates, Candidate{CandidateKind::Reflexive, answers.front().mapped});
    }

    if (options.upnp_enabled && services.map_port) {
        const auto mapped = co_await services.map_port(local.port());
        if (mapped) {
            add_unique(candidates, Candidate{CandidateKind::Upnp, canonical_address(*mapped)});
        }
    }

    if (candidates.empty()) {
        co_return std::unexpected(GatherError{GatherError::Kind::NoAddress, {}});
    }
    co_return GatherResult{std::move(socket), std::move(candidates), nat_type};
}

asio::awaitable<std::expected<GatherResult, GatherError>> gather_candidates(
    const GatherOptions& options, const GatherServices& services) {
    const auto executor = co_await asio::this_coro::executor;
    auto opened = open_session_socket(executor);
    if (!opened) {
        co_return std::unexpected(GatherError{GatherError::Kind::Socket, opened.error()});
    }
    auto socket = std::move(*opened);
    auto result = co_await gather_on_socket(socket, options, services);
    co_return std::move(result);
}

asio::awaitable<std::expected<GatherResult, GatherError>> gather_candidates(
    const GatherOptions& options) {
    const GatherServices services;
    auto result = co_await gather_candidates(options, services);
    co_return std::move(result);
}

}  // namespace varnik::net
