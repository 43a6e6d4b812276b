#pragma once

// What host and viewer sessions share: the session's strand, its inbox with the command
// forwarder, the update sink, the network pieces it owns (socket, punching, endpoint, control
// stream) and the orderly end that releases all of them.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "identity/codes.hpp"
#include "identity/identity.hpp"
#include "net/candidates.hpp"
#include "net/lan_discovery.hpp"
#include "net/punch.hpp"
#include "net/quic_endpoint.hpp"
#include "net/upnp.hpp"
#include "session/inbox.hpp"
#include "session/session_config.hpp"
#include "session/session_error.hpp"
#include "session/session_types.hpp"
#include "session/side_task.hpp"

namespace varnik::session {

// How a session ended: normally with an optional reason code, or with an error.
using SessionOutcome = std::expected<std::optional<ErrorCode>, SessionError>;

// What the handshake hands to the active phase.
struct Admission {
    std::string peer_name;
    std::uint8_t permissions = 0;
    std::uint32_t peer_capabilities = 0;
};

class SessionCore {
  public:
    using Clock = std::chrono::steady_clock;

    SessionCore(asio::any_io_executor strand, SessionConfig config,
                std::shared_ptr<CommandChannel> commands, std::shared_ptr<EventChannel> events);

    const SessionConfig& config() const { return config_; }
    asio::any_io_executor strand() const { return strand_; }
    Inbox& inbox() { return inbox_; }

    // Starts forwarding the user interface's commands into the inbox.
    void start_commands();

    // Delivers one update, waiting for room; carries on if nobody listens any more.
    asio::awaitable<void> emit(SessionEvent event);
    // The update channel itself, for a thread of the session that delivers updates of its own.
    const std::shared_ptr<EventChannel>& events() const { return events_; }

    // Opens the session socket and gathers this device's candidates on it (with a UPnP mapping
    // when enabled, kept until the end), then emits NetworkInfo. The candidates, or the error.
    asio::awaitable<std::expected<std::vector<identity::Candidate>, SessionError>> gather();

    // LAN discovery: the host's answering of queries, and the viewer's asking.
    void start_lan_advertisement(const identity::SessionId& session_id,
                                 const std::vector<identity::Candidate>& candidates);
    void stop_lan_advertisement() { lan_advertisement_.reset(); }
    void start_lan_discovery(const identity::SessionId& session_id,
                             std::vector<asio::ip::udp::endpoint> invite_addresses);

    // Network pieces, owned here so that the end releases them in one place.
    asio::ip::udp::socket& socket() { return *socket_; }
    net::PunchTargets& punch_targets() { return targets_; }
    void start_punch(const identity::SessionId& session_id, const identity::PunchKey& punch_key,
                     net::PunchRole role, std::chrono::steady_clock::duration time_limit);
    asio::awaitable<void> stop_punch() { return punch_.stop(); }

    // Hands the socket to a new QUIC endpoint for `identity`.
    std::expected<void, SessionError> create_endpoint(identity::IdentityPtr identity);
    net::QuicEndpoint& endpoint() { return *endpoint_; }
    void start_accept();
    void start_connect(asio::ip::udp::endpoint peer, identity::Fingerprint expected_host);
    void start_accept_control(net::QuicConnection connection);
    void set_connection(net::QuicConnection connection) { connection_ = std::move(connection); }
    const std::optional<net::QuicConnection>& connection() const { return connection_; }

    // Takes the control stream and starts reading it into the inbox.
    void set_control(net::BidiStream control);
    // Encodes and sends one control message without waiting. A peer that leaves the stream
    // unread ends the session as a lost connection (NetError Closed) once its unsent data passes a
    // limit or has not moved for the idle timeout; answers to its pings are not queued behind an
    // unsent answer.
    asio::awaitable<std::expected<void, SessionError>> send(SessionMessage message);
    // Sends Bye, finishes the sending half, then drains the stream for at most one second.
    asio::awaitable<void> send_bye(std::optional<ErrorCode> reason);

    // The next `Hello` within `timeout`. Close commands end the wait as the session's close.
    asio::awaitable<std::expected<msg::Hello, SessionOutcome>> expect_hello(
        std::chrono::milliseconds timeout);

    // Releases everything the session owns, emits Closed for `outcome` and closes the command
    // queue. `role` names the session in the log.
    asio::awaitable<void> finish(SessionOutcome outcome, const char* role);

  private:
    asio::awaitable<void> forward_commands();
    asio::awaitable<void> read_control();
    // Whether the control stream still moves; `sent` is how much of it has gone out.
    bool control_moving(std::uint64_t sent);

    asio::any_io_executor strand_;
    SessionConfig config_;
    std::shared_ptr<CommandChannel> commands_;
    std::shared_ptr<EventChannel> events_;
    Inbox inbox_;

    std::optional<asio::ip::udp::socket> socket_;
    std::unique_ptr<net::UpnpClient> upnp_;
    std::optional<net::PortMapping> port_mapping_;
    std::optional<net::LanAdvertisement> lan_advertisement_;
    std::string lan_id_;
    std::vector<asio::ip::udp::endpoint> invite_addresses_;
    net::LanTransport lan_transport_;
    net::PunchTargets targets_;
    std::unique_ptr<net::QuicEndpoint> endpoint_;
    std::optional<net::QuicConnection> connection_;
    std::optional<net::BidiStream> control_;
    std::uint64_t last_pong_end_ = 0;  // control stream offset after the last Pong written
    std::uint64_t control_progress_offset_ = 0;  // bytes sent when last seen to move
    Clock::time_point control_progress_at_{};

    SideTask command_forwarder_;
    SideTask lan_discovery_;
    SideTask punch_;
    SideTask connector_;  // accepting or connecting
    SideTask control_opener_;
    SideTask control_reader_;
};

// True when the command asks the session to end.
bool is_close(const InboxItem& item);

// The session tasks; each emits Closed exactly once, last, and closes the command queue.
asio::awaitable<void> run_host_session(std::shared_ptr<SessionCore> core);
asio::awaitable<void> run_viewer_session(std::shared_ptr<SessionCore> core);

}  // namespace varnik::session
