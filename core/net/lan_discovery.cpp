/*
 * Answers multicast DNS queries with a prebuilt announcement and, on the asking side, sends such
 * queries and turns the answers into punch targets. For answering, start_lan_advertisement puts
 * the socket, packet and interface check into a State owned by both the returned handle and the
 * responder coroutine; closing the socket through the handle is what ends the coroutine. For
 * asking, discover_host opens a socket per cycle, gathers hosts across cycles and passes on a new
 * target list only when it has grown. Both take the local interfaces from the lister in
 * LanTransport.
 */
#include "net/lan_discovery.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "net/receive_until.hpp"

namespace varnik::net {

namespace {

using asio::ip::address_v4;
using asio::ip::udp;

// An unset lister and a failed listing both give an empty result: send_query then uses the default
// interface, and start_lan_advertisement joins no group. Duplicates are dropped so that an address
// is joined or queried through once.
std::vector<address_v4> ipv4_interface_addresses(const InterfaceLister& list_interfaces) {
    std::vector<address_v4> result;
    if (!list_interfaces) {
        return result;
    }
    const auto listed = list_interfaces();
    if (!listed) {
        return result;
    }
    for (const auto& entry : *listed) {
        if (!entry.up || entry.family != InterfaceAddress::Family::V4) {
            continue;
        }
        const address_v4 address({entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]});
        if (std::find(result.begin(), result.end(), address) == result.end()) {
            result.push_back(address);
        }
    }
    return result;
}

// The interface list the responder checks senders against. Listed again when a sender is not on
// it and the list is older than a refresh period, so that a new link is noticed while a flood of
// foreign queries costs one listing per period at most.
class LocalLinks {
  public:
    explicit LocalLinks(InterfaceLister list) : list_(std::move(list)) {}

    // Tries the cached list first, so a sender already known to be local costs no listing. If the
    // list was taken at 0 s, a foreign sender at 1 s is refused from the cache, and one at 2 s
    // causes a new listing.
    bool contain(const address_v4& source) {
        if (on_local_subnet(source, interfaces_)) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (listed_ && now - *listed_ < refresh_period) {
            return false;
        }
        // Stamped before the outcome is known, so a failing lister is also held to one call per
        // period. The old entries are cleared first: after a failure nobody counts as local until
        // a later listing succeeds.
        listed_ = now;
        interfaces_.clear();
        if (list_) {
            if (auto listed = list_()) {
                interfaces_ = std::move(*listed);
            }
        }
        return on_local_subnet(source, interfaces_);
    }

  private:
    static constexpr auto refresh_period = std::chrono::seconds(2);

    InterfaceLister list_;
    std::vector<InterfaceAddress> interfaces_;
    // Empty until the first listing, so the first sender checked gets past the period test.
    std::optional<std::chrono::steady_clock::time_point> listed_;
};

}  // namespace

struct LanAdvertisement::State {
    State(udp::socket socket, Bytes announcement, udp::endpoint group, InterfaceLister list)
        : socket(std::move(socket)),
          announcement(std::move(announcement)),
          group(group),
          links(std::move(list)) {}

    udp::socket socket;
    // Asio does not copy the bytes behind a buffer, so they must stay alive and unchanged while a
    // send is pending.
    const Bytes announcement;
    const udp::endpoint group;
    LocalLinks links;  // touched by the responder task only
};

namespace {

// Takes the shared_ptr by value: the coroutine frame then owns the State, and socket and buffers
// outlive a dropped handle until the pending operation has finished.
asio::awaitable<void> run_responder(std::shared_ptr<LanAdvertisement::State> state) {
    std::error_code ec;
    co_await state->socket.async_send_to(asio::buffer(state->announcement), state->group,
                                         asio::redirect_error(asio::use_awaitable, ec));
    // Not fatal, as later queries can still be answered. If the socket was closed during this
    // send, the loop condition below ends the task.
    if (ec && ec != asio::error::operation_aborted) {
        spdlog::debug("LAN announcement not sent error={}", ec.message());
    }
    std::array<std::uint8_t, lan_receive_buffer> buffer{};
    udp::endpoint from;
    while (state->socket.is_open()) {
        const std::size_t size = co_await state->socket.async_receive_from(
            asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec != asio::error::operation_aborted) {
                spdlog::debug("LAN responder stopped error={}", ec.message());
            }
            co_return;
        }
        // The order matters: packets that are not queries are dropped before contain() can trigger
        // an interface listing, and to_v4() throws on an IPv6 address, so is_v4() must come first.
        if (!is_service_query(ByteView(buffer.data(), size)) || !from.address().is_v4() ||
            !state->links.contain(from.address().to_v4())) {
            continue;
        }
        const udp::endpoint destination = answer_destination(from, state->group);
        co_await state->socket.async_send_to(asio::buffer(state->announcement), destination,
                                             asio::redirect_error(asio::use_awaitable, ec));
        // Any other send error concerns this one answer, so the loop goes on serving other askers.
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
    }
}

// Adds the addresses of the hosts named `lan_id` that `targets` lacks; true when it grew.
bool add_host_addresses(std::vector<udp::endpoint>& targets, const std::vector<LanHost>& hosts,
                        const std::string& lan_id) {
    // With targets {A} and a matching host at {A, B}, only B is appended and the result is true;
    // the same call again returns false.
    bool grown = false;
    for (const auto& host : hosts) {
        if (host.lan_id != lan_id) {
            continue;
        }
        for (const auto& address : host.addresses) {
            if (std::find(targets.begin(), targets.end(), address) == targets.end()) {
                targets.push_back(address);
                grown = true;
            }
        }
    }
    return grown;
}

// A fresh query socket, or nothing (that cycle then finds nothing).
std::optional<udp::socket> open_query_socket(const asio::any_io_executor& executor) {
    udp::socket socket(executor);
    std::error_code ec;
    socket.open(udp::v4(), ec);
    // Port 0 lets the system choose. With a source port other than the group's, answer_destination
    // sends the reply straight to this socket, which has not joined the group.
    if (!ec) {
        socket.bind(udp::endpoint(address_v4::any(), 0), ec);
    }
    if (ec) {
        spdlog::debug("LAN query socket could not be opened error={}", ec.message());
        return std::nullopt;
    }
    return socket;
}

// Send errors are not reported: to discover_host, a query that failed to go out looks like one
// nobody answered.
void send_query(udp::socket& socket, const Bytes& query, const LanTransport& transport) {
    std::error_code ec;
    const auto interfaces = ipv4_interface_addresses(transport.list_interfaces);
    if (interfaces.empty()) {
        socket.send_to(asio::buffer(query), transport.group, 0, ec);
        return;
    }
    for (const auto& interface : interfaces) {
        // A failure on one interface leaves the others.
        socket.set_option(asio::ip::multicast::outbound_interface(interface), ec);
        socket.send_to(asio::buffer(query), transport.group, 0, ec);
    }
}

}  // namespace

std::string LanError::text() const {
    switch (kind) {
        case Kind::Packet:
            return std::string(to_text(packet));
        case Kind::Socket:
            break;
    }
    return "socket error: " + system.message();
}

bool on_local_subnet(const address_v4& source, const std::vector<InterfaceAddress>& interfaces) {
    const std::uint32_t address = source.to_uint();
    for (const auto& entry : interfaces) {
        // A prefix above 32 is impossible for IPv4 and would push the shift below out of range.
        if (!entry.up || entry.family != InterfaceAddress::Family::V4 || entry.prefix_length > 32) {
            continue;
        }
        const address_v4 own({entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]});
        // A prefix of 0 would put the whole internet on the link; no real interface has one.
        if (entry.prefix_length == 0) {
            continue;
        }
        const std::uint32_t mask =
            entry.prefix_length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> entry.prefix_length);
        if ((address & mask) == (own.to_uint() & mask)) {
            return true;
        }
    }
    return false;
}

udp::endpoint answer_destination(const udp::endpoint& from, const udp::endpoint& group) {
    return from.port() == group.port() ? group : from;
}

LanAdvertisement::LanAdvertisement(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The current responder must be stopped first: its coroutine holds its own reference to the State,
// so merely overwriting state_ would leave it running with no handle to end it. Without the
// self-check, assigning a handle to itself would stop it.
LanAdvertisement& LanAdvertisement::operator=(LanAdvertisement&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

LanAdvertisement::~LanAdvertisement() {
    stop();
}

// A handle that was moved from or already stopped has no state, so calling this again does
// nothing.
void LanAdvertisement::stop() {
    if (!state_) {
        return;
    }
    // Closing cancels the responder's pending receive or send; the task then ends and releases
    // the state. Dispatched so that the socket is touched only on its own executor.
    auto state = std::move(state_);
    // Fetched in its own statement because the lambda below moves `state` away, and the order in
    // which call arguments are evaluated is not fixed.
    const auto executor = state->socket.get_executor();
    asio::dispatch(executor, [state = std::move(state)] {
        std::error_code ec;
        state->socket.close(ec);
    });
}

std::expected<LanAdvertisement, LanError> start_lan_advertisement(
    const asio::any_io_executor& executor, std::string_view lan_id, std::string_view device_name,
    std::span<const net::Candidate> host_candidates, const LanTransport& transport) {
    // Built before any socket exists, so a packet error returns with nothing to undo.
    auto announcement = encode_announcement(lan_id, device_name, host_candidates);
    if (!announcement) {
        return std::unexpected(LanError{LanError::Kind::Packet, announcement.error(), {}});
    }

    udp::socket socket(executor);
    std::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) {
        // Must precede the bind to have an effect. Another mDNS responder on this machine may
        // already hold the port.
        socket.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        socket.bind(udp::endpoint(address_v4::any(), transport.group.port()), ec);
    }
    if (ec) {
        return std::unexpected(LanError{LanError::Kind::Socket, {}, ec});
    }

    if (transport.group.address().is_multicast()) {
        // Group membership belongs to an interface, hence one join for each address. The separate
        // error variable keeps a failed join from stopping the others.
        for (const auto& interface : ipv4_interface_addresses(transport.list_interfaces)) {
            std::error_code join_error;
            socket.set_option(
                asio::ip::multicast::join_group(transport.group.address().to_v4(), interface),
                join_error);
        }
        socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    }
    socket.non_blocking(true, ec);

    auto state = std::make_shared<LanAdvertisement::State>(
        std::move(socket), std::move(*announcement), transport.group, transport.list_interfaces);
    // Also called on a normal end, with a null pointer. An exception that escaped the coroutine
    // arrives here and is logged, since nobody awaits the task.
    asio::co_spawn(executor, run_responder(state), [](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                spdlog::warn("LAN responder failed error={}", e.what());
            }
        }
    });
    return LanAdvertisement(std::move(state));
}

void merge_lan_hosts(std::vector<LanHost>& known, std::vector<LanHost> found) {
    for (auto& host : found) {
        const auto same = std::find_if(known.begin(), known.end(),
                                       [&](const LanHost& k) { return k.lan_id == host.lan_id; });
        // The search covers hosts appended earlier in this same call, so two entries in `found`
        // with one lan_id end up merged.
        if (same == known.end()) {
            known.push_back(std::move(host));
            continue;
        }
        for (const auto& address : host.addresses) {
            if (std::find(same->addresses.begin(), same->addresses.end(), address) ==
                same->addresses.end()) {
                same->addresses.push_back(address);
            }
        }
    }
}

asio::awaitable<void> discover_host(const std::string& lan_id,
                                    const std::vector<udp::endpoint>& invite_addresses,
                                    PunchTargets& targets, const LanTransport& transport,
                                    bool* answered) {
    const auto executor = co_await asio::this_coro::executor;
    const Bytes query = encode_query();
    // Starts from the invite's addresses because targets.set() is given the whole list; LAN
    // addresses alone would push the others out.
    std::vector<udp::endpoint> list = invite_addresses;
    std::vector<LanHost> known;
    std::array<std::uint8_t, lan_receive_buffer> buffer{};

    for (int cycle = 0; cycle < lan_query_cycles; ++cycle) {
        // Fixed before the socket is opened and the query sent, so that work counts towards the
        // cycle. Three cycles of 700 ms thus take about 2.1 s at most.
        const auto cycle_end = std::chrono::steady_clock::now() + lan_query_cycle;
        // Lives for one cycle; answers that arrive after its deadline are lost with it, and the
        // next cycle asks again.
        auto socket = open_query_socket(executor);
        if (socket) {
            send_query(*socket, query, transport);
            for (;;) {
                udp::endpoint from;
                const ReceiveResult received =
                    co_await receive_until(*socket, buffer, from, cycle_end);
                if (received.status == ReceiveResult::Status::Datagram) {
                    merge_lan_hosts(known,
                                    parse_announcements(ByteView(buffer.data(), received.size)));
                    continue;
                }
                // Only cancellation ends discovery. A timeout or another error ends the receive
                // loop, and the hosts gathered so far are still evaluated below.
                if (received.status == ReceiveResult::Status::Failed &&
                    received.error == asio::error::operation_aborted) {
                    co_return;  // the session dropped discovery
                }
                break;
            }
        } else {
            // Without a socket the cycle still waits out its time; otherwise the remaining
            // attempts would follow at once and probably meet the same error.
            asio::steady_timer timer(executor, cycle_end);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
        }
        // Never reset to false here, so the caller must initialise the flag.
        if (answered != nullptr &&
            std::any_of(known.begin(), known.end(),
                        [&lan_id](const LanHost& host) { return host.lan_id == lan_id; })) {
            *answered = true;
        }
        if (add_host_addresses(list, known, lan_id)) {
            targets.set(list);
        }
    }
}

}  // namespace varnik::net
