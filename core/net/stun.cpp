/*
 * Learns the public address and port of a UDP socket by asking STUN servers, and judges from two
 * answers whether the mapping depends on the destination. The query takes the server names one at
 * a time: each is resolved, converted to an address the socket can send to and given a fresh
 * transaction id, then asked until an answer, a socket error or the last attempt. A reply counts
 * only if it comes from the server being asked and echoes the transaction id; its attributes are
 * then walked to find the mapped endpoint. Requests and replies share the caller's socket, so the
 * servers are not asked in parallel.
 */
#include "net/stun.hpp"

#include <algorithm>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "net/net_error.hpp"
#include "net/receive_until.hpp"
#include "net/udp_socket.hpp"

namespace varnik::net {

namespace {

using asio::ip::udp;

constexpr std::uint16_t binding_request = 0x0001;
constexpr std::uint16_t binding_success = 0x0101;
constexpr std::uint16_t attr_mapped_address = 0x0001;
constexpr std::uint16_t attr_xor_mapped_address = 0x0020;
constexpr std::uint8_t family_ipv4 = 0x01;
constexpr std::uint8_t family_ipv6 = 0x02;
constexpr std::size_t receive_buffer_size = 548;

// Reads big-endian: bytes 0x01 0x01 give 0x0101. There is no bounds check, so callers must have
// made sure that at + 1 lies inside the view.
std::uint16_t read_u16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read_u32(ByteView bytes, std::size_t at) {
    // Each byte is widened before its shift; a plain byte would be promoted to int, and a shift by
    // 24 could then reach the sign bit.
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The 16 bytes an XOR-MAPPED-ADDRESS is masked with: the cookie, then the transaction id. An IPv4
// address uses the first four, the port the first two.
std::array<std::uint8_t, 16> xor_mask(const StunTransactionId& transaction) {
    std::array<std::uint8_t, 16> mask{};
    mask[0] = static_cast<std::uint8_t>(stun_magic_cookie >> 24);
    mask[1] = static_cast<std::uint8_t>(stun_magic_cookie >> 16);
    mask[2] = static_cast<std::uint8_t>(stun_magic_cookie >> 8);
    mask[3] = static_cast<std::uint8_t>(stun_magic_cookie);
    // Four cookie bytes and twelve id bytes fill the 16-byte mask exactly.
    std::copy(transaction.begin(), transaction.end(), mask.begin() + 4);
    return mask;
}

std::optional<udp::endpoint> decode_address(ByteView value, bool xored,
                                            const StunTransactionId& transaction) {
    // An unmasked attribute gets a mask of zeros, so the XORs below leave its port and address as
    // they are and both kinds share one path.
    const auto mask = xored ? xor_mask(transaction) : std::array<std::uint8_t, 16>{};
    if (value.size() < 4) {
        return std::nullopt;
    }
    // The cookie starts with 0x2112, so a masked port of 0xE242 becomes 0xC350, which is 50000.
    const auto port = static_cast<std::uint16_t>(read_u16(value, 2) ^ read_u16(mask, 0));
    const auto family = value[1];
    // The address follows four bytes of family and port, hence 4 + 4 = 8 bytes for IPv4 and 4 + 16
    // = 20 for IPv6. Extra bytes are ignored.
    if (family == family_ipv4 && value.size() >= 8) {
        asio::ip::address_v4::bytes_type bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = value[4 + i] ^ mask[i];
        }
        return udp::endpoint(asio::ip::address_v4(bytes), port);
    }
    if (family == family_ipv6 && value.size() >= 20) {
        asio::ip::address_v6::bytes_type bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = value[4 + i] ^ mask[i];
        }
        return canonical_address(udp::endpoint(asio::ip::address_v6(bytes), port));
    }
    // An unknown family, or a value too short for its family, is no error for the datagram: the
    // caller moves on to the next attribute.
    return std::nullopt;
}

// Splits "host:port" at the last colon; a bracketed IPv6 literal loses its brackets.
std::optional<std::pair<std::string, std::string>> split_server(std::string_view text) {
    // Searching from the right keeps the colons of an IPv6 literal in the host: "[::1]:3478" gives
    // "::1" and "3478". An empty host or an empty port is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        return std::nullopt;
    }
    auto host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

// The first IPv4 address of the resolution, else its first address.
asio::awaitable<std::optional<udp::endpoint>> resolve_server(udp::resolver& resolver,
                                                             const std::string& server) {
    const auto parts = split_server(server);
    if (!parts) {
        spdlog::debug("STUN server skipped server={} reason=not host:port", server);
        co_return std::nullopt;
    }
    // Numeric ports only, and no address-configured filter: a name must resolve the same on a
    // machine whose only IPv4 address is loopback.
    std::error_code ec;
    // redirect_error stores a failed lookup in ec instead of throwing, so one bad name costs only
    // that server and not the whole query.
    const auto results =
        co_await resolver.async_resolve(parts->first, parts->second, udp::resolver::numeric_service,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec || results.empty()) {
        spdlog::debug("STUN server skipped server={} reason=resolution failed error={}", server,
                      ec.message());
        co_return std::nullopt;
    }
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            co_return entry.endpoint();
        }
    }
    co_return results.begin()->endpoint();
}

// Sends the request and listens for one answer from `server`, at most 900 ms.
asio::awaitable<std::optional<udp::endpoint>> attempt(
    udp::socket& socket, const udp::endpoint& destination, const udp::endpoint& server,
    const StunRequest& request, const StunTransactionId& transaction, std::error_code& error) {
    co_await socket.async_send_to(asio::buffer(request), destination,
                                  asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return std::nullopt;
    }
    // Set once, after the send and outside the loop, so that unrelated datagrams cannot lengthen
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + stun_attempt_wait;
    std::array<std::uint8_t, receive_buffer_size> buffer{};
    udp::endpoint from;
    for (;;) {
        const auto received = co_await receive_until(socket, buffer, from, deadline);
        if (received.status == ReceiveResult::Status::Timeout) {
            co_return std::nullopt;
        }
        if (received.status == ReceiveResult::Status::Failed) {
            // Handing the error out stops the caller's retry loop, whereas a timeout leaves it
            // clear and allows another attempt.
            error = received.error;
            co_return std::nullopt;
        }
        // The socket reports the sender in its own form while server is canonical, so the sender
        // is converted before the comparison.
        if (canonical_address(from) != server) {
            continue;
        }
        auto mapped = parse_binding_response(ByteView(buffer.data(), received.size), transaction);
        // A datagram from the right server that does not parse, such as a reply to another
        // transaction, does not end the attempt; listening goes on until the deadline.
        if (mapped) {
            co_return mapped;
        }
    }
}

}  // namespace

// Lays out the header in network byte order: type in bytes 0-1, length in 2-3, cookie in 4-7,
// transaction id in 8-19. The array starts zeroed, which is what sets the length.
StunRequest make_binding_request(const StunTransactionId& transaction) {
    StunRequest request{};
    request[0] = static_cast<std::uint8_t>(binding_request >> 8);
    request[1] = static_cast<std::uint8_t>(binding_request);
    // Bytes 2-3: message length 0.
    request[4] = static_cast<std::uint8_t>(stun_magic_cookie >> 24);
    request[5] = static_cast<std::uint8_t>(stun_magic_cookie >> 16);
    request[6] = static_cast<std::uint8_t>(stun_magic_cookie >> 8);
    request[7] = static_cast<std::uint8_t>(stun_magic_cookie);
    std::copy(transaction.begin(), transaction.end(), request.begin() + 8);
    return request;
}

std::optional<udp::endpoint> parse_binding_response(ByteView datagram,
                                                    const StunTransactionId& transaction) {
    // The size test must come first: it guarantees the 20 header bytes that the other three tests
    // read.
    if (datagram.size() < stun_header_size || read_u16(datagram, 0) != binding_success ||
        read_u32(datagram, 4) != stun_magic_cookie ||
        !std::equal(transaction.begin(), transaction.end(), datagram.begin() + 8)) {
        return std::nullopt;
    }
    // The length field counts only what follows the header. A datagram shorter than it declares is
    // refused; bytes beyond the declared end are not looked at.
    const std::size_t end = stun_header_size + read_u16(datagram, 2);
    if (end > datagram.size()) {
        return std::nullopt;
    }
    std::optional<udp::endpoint> mapped;
    std::size_t at = stun_header_size;
    while (at + 4 <= end) {
        const auto type = read_u16(datagram, at);
        const std::size_t length = read_u16(datagram, at + 2);
        const std::size_t value_at = at + 4;
        // An attribute that runs past the end stops the walk, but an address already found in
        // mapped is still returned.
        if (value_at + length > end) {
            break;
        }
        const auto value = datagram.subspan(value_at, length);
        if (type == attr_xor_mapped_address) {
            // The masked form wins at once, even over a MAPPED-ADDRESS read earlier. If it cannot
            // be decoded, the walk continues.
            if (auto address = decode_address(value, true, transaction)) {
                return address;
            }
        } else if (type == attr_mapped_address) {
            if (auto address = decode_address(value, false, transaction)) {
                mapped = address;
            }
        }
        // Values are padded to a multiple of four; the padding may be cut off by the end.
        at = value_at + (length + 3) / 4 * 4;
    }
    return mapped;
}

asio::awaitable<std::vector<StunResult>> query_stun_servers(
    udp::socket& socket, const std::vector<std::string>& servers) {
    std::vector<StunResult> results;
    // Holds canonical addresses, so that two names for one endpoint are recognised as the same
    // server.
    std::vector<udp::endpoint> asked;
    udp::resolver resolver(socket.get_executor());
    for (const auto& name : servers) {
        if (results.size() >= stun_answers_wanted) {
            break;
        }
        const auto resolved = co_await resolve_server(resolver, name);
        if (!resolved) {
            continue;
        }
        const auto server = canonical_address(*resolved);
        const auto destination = address_for_socket(socket, server);
        if (!destination) {
            spdlog::debug("STUN server skipped server={} reason=IPv6 on an IPv4-only socket", name);
            continue;
        }
        // Asking one endpoint twice would tend to give equal answers that say nothing about other
        // destinations, and classify_nat would take them for an Easy mapping.
        if (std::find(asked.begin(), asked.end(), server) != asked.end()) {
            spdlog::debug("STUN server skipped server={} reason=address already asked", name);
            continue;
        }
        asked.push_back(server);
        // One id serves all attempts at this server, so a late answer to the first request is
        // still accepted during the second attempt. The next server gets a new id.
        StunTransactionId transaction{};
        if (!crypto::random_bytes(transaction)) {
            spdlog::debug("STUN server skipped server={} reason=random generator failed", name);
            continue;
        }
        const auto request = make_binding_request(transaction);
        std::optional<udp::endpoint> mapped;
        std::error_code error;
        // Only silence leads to another attempt; an answer or a socket error ends the loop. A
        // silent server thus costs about 2 x 900 ms = 1.8 s.
        for (int i = 0; i < stun_attempts && !mapped && !error; ++i) {
            mapped = co_await attempt(socket, *destination, server, request, transaction, error);
        }
        if (mapped) {
            spdlog::debug("STUN answer server={} mapped={}:{}", name, mapped->address().to_string(),
                          mapped->port());
            results.push_back(StunResult{*mapped});
        } else if (error) {
            spdlog::debug("STUN server skipped server={} reason=socket error error={}", name,
                          error.message());
        } else {
            spdlog::debug("STUN server skipped server={} reason={}", name,
                          NetError{NetError::Kind::StunNoAnswer, {}}.text());
        }
    }
    co_return results;
}

// Looks at the first two results only, which must come from different servers to mean anything.
// With the same address, ports 40000 and 40000 give Easy, 40000 and 40001 give Hard.
NatType classify_nat(std::span<const StunResult> results) {
    if (results.size() < 2) {
        return NatType::Unknown;
    }
    return results[0] == results[1] ? NatType::Easy : NatType::Hard;
}

}  // namespace varnik::net
