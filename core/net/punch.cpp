/*
 * Finds a working UDP path to a peer by sending small authenticated datagrams to its known
 * addresses until a matching one comes back. The punch loop builds its probe once, then alternates
 * between sending ticks and receiving, and check_probe decides whether a received datagram ends
 * the search. Both ends compute the tag through probe_tag, so they agree only when they hold the
 * same session id and key.
 */
#include "net/punch.hpp"

#include <algorithm>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "net/receive_until.hpp"
#include "net/udp_socket.hpp"

namespace varnik::net {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Four bytes, so the role sits at index 4 and the tag starts at index 5: 4 + 1 + 16 = 21, the
// probe size.
constexpr std::string_view probe_magic = "HPUN";
// Mixed into every tag so that a probe tag can never be mistaken for another HMAC under the key.
constexpr std::string_view probe_label = "varnik-punch";
static_assert(probe_label.size() == 12);
constexpr std::size_t tag_size = 16;
// Larger than a probe, so that a longer datagram shows a size other than 21 instead of being cut
// to a matching one.
constexpr std::size_t receive_buffer_size = 128;

// The role is part of the authenticated message, so a probe whose role byte was changed no longer
// fits its tag.
std::array<std::uint8_t, tag_size> probe_tag(const net::SessionId& session_id,
                                             const net::PunchKey& punch_key, std::uint8_t role) {
    Bytes message(probe_label.begin(), probe_label.end());
    message.insert(message.end(), session_id.begin(), session_id.end());
    message.push_back(role);
    const auto mac = crypto::hmac_sha256(punch_key, message);
    std::array<std::uint8_t, tag_size> tag{};
    std::copy_n(mac.begin(), tag_size, tag.begin());
    return tag;
}

// Adds without overflowing: a huge limit gives time_point::max(), found by subtracting from the
// maximum because the sum itself would overflow. A limit of zero or less gives start, and punch
// then fails before it sends anything.
Clock::time_point deadline_after(Clock::time_point start, Clock::duration limit) {
    if (limit <= Clock::duration::zero()) {
        return start;
    }
    return limit >= Clock::time_point::max() - start ? Clock::time_point::max() : start + limit;
}

NetError socket_error(const std::error_code& ec) {
    return NetError{NetError::Kind::Socket, ec.message()};
}

// One datagram each; a failed send is logged and does not keep the others from going out.
asio::awaitable<void> send_probe(udp::socket& socket, const Probe& probe,
                                 const udp::endpoint& destination) {
    std::error_code ec;
    co_await socket.async_send_to(asio::buffer(probe), destination,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        spdlog::debug("probe send failed target={}:{} error={}", destination.address().to_string(),
                      destination.port(), ec.message());
    }
}

}  // namespace

Probe make_probe(const net::SessionId& session_id, const net::PunchKey& punch_key, PunchRole role) {
    Probe probe{};
    std::copy(probe_magic.begin(), probe_magic.end(), probe.begin());
    probe[4] = static_cast<std::uint8_t>(role);
    const auto tag = probe_tag(session_id, punch_key, probe[4]);
    std::copy(tag.begin(), tag.end(), probe.begin() + 5);
    return probe;
}

std::optional<PunchRole> check_probe(ByteView datagram, const net::SessionId& session_id,
                                     const net::PunchKey& punch_key) {
    // The size test has to come first: it keeps first(4), datagram[4] and subspan(5) inside a
    // datagram that may be empty.
    if (datagram.size() != probe_size || as_text(datagram.first(4)) != probe_magic) {
        return std::nullopt;
    }
    const std::uint8_t role = datagram[4];
    if (role > static_cast<std::uint8_t>(PunchRole::Viewer)) {
        return std::nullopt;
    }
    const auto tag = probe_tag(session_id, punch_key, role);
    if (!crypto::constant_time_equal(tag, datagram.subspan(5))) {
        return std::nullopt;
    }
    return static_cast<PunchRole>(role);
}

asio::awaitable<std::expected<udp::endpoint, NetError>> punch(
    udp::socket& socket, const PunchTargets& targets, const net::SessionId& session_id,
    const net::PunchKey& punch_key, PunchRole own_role, Clock::duration time_limit,
    PunchHearing* heard) {
    const auto probe = make_probe(session_id, punch_key, own_role);
    // The local address decides how targets are addressed (address_for_socket maps IPv4 targets
    // for a dual-stack socket and leaves IPv6 targets out on an IPv4-only one); a socket whose
    // address cannot be read is not usable for punching.
    std::error_code ec;
    socket.local_endpoint(ec);
    if (ec) {
        co_return std::unexpected(socket_error(ec));
    }

    const auto start = Clock::now();
    const auto deadline = deadline_after(start, time_limit);
    auto next_tick = start;
    std::array<std::uint8_t, receive_buffer_size> buffer{};
    udp::endpoint from;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            co_return std::unexpected(NetError{NetError::Kind::DirectFailed, {}});
        }
        if (now >= next_tick) {
            const auto list = targets.get();
            for (const auto& target : *list) {
                const auto destination = address_for_socket(socket, target);
                if (destination) {
                    co_await send_probe(socket, probe, *destination);
                }
            }
            // Ticks missed while busy are skipped rather than caught up in a burst.
            next_tick += probe_interval;
            // With a tick due at 100 ms and now at 150 ms, 120 ms is already past, so the next
            // tick is set to 170 ms.
            if (next_tick <= now) {
                next_tick = now + probe_interval;
            }
        }
        // Waking at the earlier of tick and deadline keeps the sending rhythm however many
        // datagrams arrive. A timeout only starts the next pass, which works out what is due.
        const auto received =
            co_await receive_until(socket, buffer, from, std::min(next_tick, deadline));
        if (received.status == ReceiveResult::Status::Failed) {
            co_return std::unexpected(socket_error(received.error));
        }
        if (received.status == ReceiveResult::Status::Timeout) {
            continue;
        }
        const auto role =
            check_probe(ByteView(buffer.data(), received.size), session_id, punch_key);
        if (!role || *role == own_role) {
            // An empty role differs from own_role, so a foreign datagram counts as heard while an
            // echo of the own probe does not. Once the flag is set the lookup is skipped.
            if (heard != nullptr && role != own_role && !heard->from_targets) {
                const auto list = targets.get();
                heard->from_targets =
                    std::find(list->begin(), list->end(), canonical_address(from)) != list->end();
            }
            continue;
        }
        // `from` is already in the socket's own form, so it can be answered as it is.
        const auto peer = from;
        // This side stops sending after this, while the peer still needs a probe to finish its own
        // search; three copies allow for loss.
        for (int i = 0; i < confirmation_probes; ++i) {
            co_await send_probe(socket, probe, peer);
        }
        co_return canonical_address(peer);
    }
}

}  // namespace varnik::net
