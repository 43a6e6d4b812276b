/*
 * Makes the session's UDP socket and converts peer addresses between what that socket needs and
 * one canonical form. Opening tries dual-stack first and falls back to IPv4, so the family of the
 * bound local address later decides how destinations are written. Nothing is cached: the helpers
 * query the socket on each call.
 */
#include "net/udp_socket.hpp"

#include <asio/ip/v6_only.hpp>

#include "common/log.hpp"
#include "net/udp_socket_platform.hpp"

namespace varnik::net {

namespace {

using asio::ip::udp;

std::expected<udp::socket, std::error_code> bind_socket(const asio::any_io_executor& executor,
                                                        const udp::endpoint& local,
                                                        bool dual_stack) {
    udp::socket socket(executor);
    std::error_code ec;
    socket.open(local.protocol(), ec);
    // Each step runs only while `ec` is clear, so `ec` ends up holding the first failure.
    // IPv6-only has to be switched off before bind, since the system fixes it there.
    if (!ec && dual_stack) {
        socket.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        socket.bind(local, ec);
    }
    if (!ec) {
        socket.non_blocking(true, ec);
    }
    if (ec) {
        // The destructor would close it too; closing here keeps "close what was created" visible.
        std::error_code ignored;
        // A separate code keeps the cause in `ec` from being overwritten by the close.
        socket.close(ignored);
        return std::unexpected(ec);
    }
    return socket;
}

}  // namespace

std::expected<udp::socket, std::error_code> open_session_socket(
    const asio::any_io_executor& executor, std::uint16_t port) {
    auto socket = bind_socket(executor, udp::endpoint(udp::v6(), port), true);
    if (!socket) {
        spdlog::warn("dual-stack bind failed, using IPv4 only error={}", socket.error().message());
        // Replaces the first result, so when both attempts fail the caller sees the IPv4 error.
        socket = bind_socket(executor, udp::endpoint(udp::v4(), port), false);
    }
    if (socket) {
        if (const auto ec = ignore_unreachable_reports(socket->native_handle())) {
            // Still usable; a dead candidate's ICMP answer may then fail a later receive.
            spdlog::warn("UDP unreachable reports could not be turned off error={}", ec.message());
        }
    }
    return socket;
}

udp::endpoint canonical_address(const udp::endpoint& address) {
    const auto ip = address.address();
    if (ip.is_v4()) {
        return address;
    }
    const auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) {
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), address.port()};
    }
    // Rebuilding from the address bytes drops the flow label; the scope is cleared explicitly.
    return {asio::ip::address_v6(v6.to_bytes(), 0), address.port()};
}

bool is_dual_stack(const udp::socket& socket) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    // A failed query counts as not dual-stack, so address_for_socket then yields IPv4 destinations
    // or nothing.
    return !ec && local.address().is_v6();
}

std::optional<udp::endpoint> address_for_socket(const udp::socket& socket,
                                                const udp::endpoint& peer) {
    const auto canonical = canonical_address(peer);
    if (is_dual_stack(socket)) {
        if (canonical.address().is_v4()) {
            return udp::endpoint(
                asio::ip::make_address_v6(asio::ip::v4_mapped, canonical.address().to_v4()),
                canonical.port());
        }
        return canonical;
    }
    if (canonical.address().is_v6()) {
        return std::nullopt;
    }
    return canonical;
}

std::uint16_t local_port(const udp::socket& socket) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    return ec ? 0 : local.port();
}

}  // namespace varnik::net
