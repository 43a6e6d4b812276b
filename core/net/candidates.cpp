/*
 * Collects the addresses under which this device might be reached. Both forms of gather_candidates
 * lead to gather_on_socket, which puts host addresses, a STUN answer and a UPnP mapping into one
 * list. The steps work on the same socket, because the address a STUN server sees belongs to the
 * port the query came from. The socket moves into the result only when at least one candidate was
 * found.
 */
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

// Equality covers the kind as well as the address, so a reflexive candidate with the same address
// as a host one is kept as a second entry.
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
    // Getting no STUN answer is not a failure: the host candidates still stand and only the
    // reflexive entry is missing.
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
    // Lives in this coroutine's frame until the awaited call ends, as that call takes it by
    // reference. Its map_port is empty, so the UPnP step is skipped.
    const GatherServices services;
    auto result = co_await gather_candidates(options, services);
    co_return std::move(result);
}

}  // namespace varnik::net
