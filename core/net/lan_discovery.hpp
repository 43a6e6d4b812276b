#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "net/candidate.hpp"
#include "net/candidates.hpp"
#include "net/dns_packet.hpp"
#include "net/punch.hpp"

namespace varnik::net {

// Multicast DNS on the local network, IPv4 only: a waiting host answers queries for its service
// with its local addresses; a viewer asks in three short cycles and hands the addresses of the
// host named in its invite to hole punching. Nothing here connects by itself.

inline constexpr int lan_query_cycles = 3;
inline constexpr std::chrono::milliseconds lan_query_cycle{700};
inline constexpr std::size_t lan_receive_buffer = 1500;

// Where the mDNS traffic goes. The group's port is also the port the responder listens on.
// Tests point the group at a loopback address so that nothing leaves the machine.
struct LanTransport {
    asio::ip::udp::endpoint group{asio::ip::make_address_v4("224.0.0.251"), 5353};
    InterfaceLister list_interfaces = list_interface_addresses;
};

struct LanError {
    enum class Kind { Packet, Socket };

    Kind kind;
    DnsPacketError packet = DnsPacketError::InvalidLanId;  // for Packet
    std::error_code system;                                // for Socket

    std::string text() const;
};

// Whether `source` lies in the subnet of an IPv4 address of an interface that is up, that is,
// on a link of this device. The responder answers only such senders (RFC 6762 section 11): an
// answer to anyone else would reflect and amplify traffic and hand our addresses to a stranger.
bool on_local_subnet(const asio::ip::address_v4& source,
                     const std::vector<InterfaceAddress>& interfaces);

// Where the responder sends its answer to a query from `from`: to the group when the query came
// from the mDNS port itself, otherwise back to the sender alone.
asio::ip::udp::endpoint answer_destination(const asio::ip::udp::endpoint& from,
                                           const asio::ip::udp::endpoint& group);

// The running responder. Dropping the handle (or stop()) closes its socket, which ends the
// responder task; no announcement is sent after that. Stop it on the executor it was started on.
class LanAdvertisement {
  public:
    struct State;

    explicit LanAdvertisement(std::shared_ptr<State> state);
    LanAdvertisement(LanAdvertisement&&) noexcept = default;
    LanAdvertisement& operator=(LanAdvertisement&& other) noexcept;
    LanAdvertisement(const LanAdvertisement&) = delete;
    LanAdvertisement& operator=(const LanAdvertisement&) = delete;
    ~LanAdvertisement();

    void stop();

  private:
    std::shared_ptr<State> state_;
};

// Builds the announcement, binds 0.0.0.0 at the group's port with address reuse, joins the group
// on every local IPv4 interface address (failures skip that interface), turns multicast loopback
// on and starts the responder on `executor`, which must be a strand or a one-thread context: the
// responder sends the announcement to the group once, then answers every PTR query for the
// service from a sender on a local subnet (see on_local_subnet, answer_destination). Errors: the
// packet cannot be built, the socket cannot be opened or bound.
std::expected<LanAdvertisement, LanError> start_lan_advertisement(
    const asio::any_io_executor& executor, std::string_view lan_id, std::string_view device_name,
    std::span<const net::Candidate> host_candidates, const LanTransport& transport = {});

// Merges newly learned hosts into `known` by lan_id: a new lan_id is appended, a known one gains
// the addresses it did not have yet (in order). The device name of the first sighting stays.
void merge_lan_hosts(std::vector<LanHost>& known, std::vector<LanHost> found);

// The viewer's three query cycles. In each: a fresh IPv4 socket on an ephemeral port sends the
// query to the group once per local IPv4 interface address (as outgoing multicast interface;
// once on the default interface when there is none), then collects answers for 700 ms. After
// each cycle every address of a host whose lan_id is `lan_id` that is not yet among the targets
// (initially `invite_addresses`) is added, and the grown list replaces `targets`. Ends after the
// third cycle or when the calling coroutine is cancelled. `answered`, when given, becomes true
// once a host named `lan_id` has answered (even with addresses already known). Every argument
// must outlive the call.
asio::awaitable<void> discover_host(const std::string& lan_id,
                                    const std::vector<asio::ip::udp::endpoint>& invite_addresses,
                                    PunchTargets& targets, const LanTransport& transport,
                                    bool* answered = nullptr);

}  // namespace varnik::net
