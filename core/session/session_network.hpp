#pragma once

// The network pieces one session owns: the session socket with its UPnP mapping, the LAN
// advertisement or discovery, hole punching, the QUIC endpoint and the connection. Side tasks
// deliver their results into the session's inbox; close() releases everything in order. All calls
// are made on the session's strand.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "codes/codes.hpp"
#include "identity/identity.hpp"
#include "net/lan_discovery.hpp"
#include "net/nat_type.hpp"
#include "net/punch.hpp"
#include "net/quic_endpoint.hpp"
#include "net/upnp.hpp"
#include "session/inbox.hpp"
#include "session/session_config.hpp"
#include "session/session_error.hpp"
#include "session/side_task.hpp"

namespace varnik::session {

struct Gathered {
    std::vector<net::Candidate> candidates;
    net::NatType nat = net::NatType::Unknown;
};

class SessionNetwork {
  public:
    SessionNetwork(asio::any_io_executor strand, const SessionConfig& config,
                   std::shared_ptr<InboxChannel> inbox);
    SessionNetwork(const SessionNetwork&) = delete;
    SessionNetwork& operator=(const SessionNetwork&) = delete;

    // Opens the session socket and gathers this device's candidates on it (with a UPnP mapping
    // when enabled, kept until close()).
    asio::awaitable<std::expected<Gathered, SessionError>> gather();

    // LAN discovery: the host's answering of queries, and the viewer's asking.
    void start_lan_advertisement(const net::SessionId& session_id,
                                 const std::vector<net::Candidate>& candidates);
    void stop_lan_advertisement() { lan_advertisement_.reset(); }
    void start_lan_discovery(const net::SessionId& session_id,
                             std::vector<asio::ip::udp::endpoint> invite_addresses);

    // Punching on the session socket; its outcome arrives as inbox::PunchFinished.
    net::PunchTargets& punch_targets() { return targets_; }
    void start_punch(const net::SessionId& session_id, const net::PunchKey& punch_key,
                     net::PunchRole role, std::chrono::steady_clock::duration time_limit);
    asio::awaitable<void> stop_punch() { return punch_.stop(); }
    // Whether the search for the peer has heard anything from it so far: a datagram from one of
    // its addresses during punching, or a LAN answer for this session.
    bool heard_from_peer() const { return punch_heard_.from_targets || lan_host_answered_; }

    // Hands the socket to a new QUIC endpoint for `identity`.
    std::expected<void, SessionError> create_endpoint(identity::IdentityPtr identity);
    net::QuicEndpoint& endpoint() { return *endpoint_; }
    // Accepting (host) or connecting (viewer); the outcome arrives as inbox::ConnectionReady.
    void start_accept();
    void start_connect(asio::ip::udp::endpoint peer, identity::Fingerprint expected_host);
    // The host's wait for the control stream; arrives as inbox::StreamReady.
    void start_accept_control(net::QuicConnection connection);
    void set_connection(net::QuicConnection connection) { connection_ = std::move(connection); }
    const std::optional<net::QuicConnection>& connection() const { return connection_; }

    // Stops every side task, closes the endpoint (or the bare socket) and removes the mapping.
    asio::awaitable<void> close();

  private:
    asio::any_io_executor strand_;
    const SessionConfig& config_;
    std::shared_ptr<InboxChannel> inbox_;

    std::optional<asio::ip::udp::socket> socket_;
    std::unique_ptr<net::UpnpClient> upnp_;
    std::optional<net::PortMapping> port_mapping_;
    std::optional<net::LanAdvertisement> lan_advertisement_;
    std::string lan_id_;
    std::vector<asio::ip::udp::endpoint> invite_addresses_;
    net::LanTransport lan_transport_;
    net::PunchTargets targets_;
    net::PunchHearing punch_heard_;
    bool lan_host_answered_ = false;
    std::unique_ptr<net::QuicEndpoint> endpoint_;
    std::optional<net::QuicConnection> connection_;

    SideTask lan_discovery_;
    SideTask punch_;
    SideTask connector_;  // accepting or connecting
    SideTask control_opener_;
};

}  // namespace varnik::session
