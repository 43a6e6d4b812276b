/*
 * Finds a path to the peer and sets up the QUIC endpoint on the same UDP socket that gathered the
 * candidates. gather() must succeed first, since punching and create_endpoint() use the socket it
 * stores, and accepting or connecting needs the endpoint. The slow parts run as side tasks:
 * punching, connecting and the wait for the control stream each post their result to the inbox,
 * while LAN discovery works on the punch targets and the answered flag. close() takes it all down.
 */
#include "session/session_network.hpp"

#include <algorithm>
#include <iterator>

#include "common/log.hpp"
#include "session/streams.hpp"

namespace varnik::session {
namespace {

// The socket, the targets and `heard` belong to the SessionNetwork and are only borrowed, so this
// task has to be stopped before any of them goes away.
asio::awaitable<void> run_punch(asio::ip::udp::socket& socket, const net::PunchTargets& targets,
                                net::SessionId session_id, net::PunchKey punch_key,
                                net::PunchRole role, std::chrono::steady_clock::duration limit,
                                net::PunchHearing* heard, std::shared_ptr<InboxChannel> inbox) {
    auto result = co_await net::punch(socket, targets, session_id, punch_key, role, limit, heard);
    InboxItem item = inbox::PunchFinished{std::move(result)};
    co_await deliver(inbox, std::move(item));
}

asio::awaitable<void> run_accept(net::QuicEndpoint& endpoint, std::shared_ptr<InboxChannel> inbox) {
    for (;;) {
        auto result = co_await endpoint.accept_connection();
        if (!result && result.error().kind == net::NetError::Kind::ConnectFailed) {
            // A failed handshake (a stranger, or a viewer pinned to someone else): keep waiting.
            spdlog::debug("incoming connection failed its handshake error=\"{}\"",
                          result.error().text());
            continue;
        }
        // Any result but a failed handshake ends the loop, be it a connection or another error, so
        // at most one ConnectionReady comes from each start.
        InboxItem item = inbox::ConnectionReady{std::move(result)};
        co_await deliver(inbox, std::move(item));
        co_return;
    }
}

asio::awaitable<void> run_connect(net::QuicEndpoint& endpoint, asio::ip::udp::endpoint peer,
                                  identity::Fingerprint expected_host,
                                  std::shared_ptr<InboxChannel> inbox) {
    auto result = co_await endpoint.connect(peer, expected_host);
    InboxItem item = inbox::ConnectionReady{std::move(result)};
    co_await deliver(inbox, std::move(item));
}

// Takes the connection by value, so the coroutine holds its own handle for as long as it waits.
asio::awaitable<void> run_accept_control(net::QuicConnection connection,
                                         std::shared_ptr<InboxChannel> inbox) {
    auto result = co_await accept_control_stream(connection);
    InboxItem item = inbox::StreamReady{std::move(result)};
    co_await deliver(inbox, std::move(item));
}

}  // namespace

// Only a reference to the configuration is kept, so the caller's object must outlive this one.
SessionNetwork::SessionNetwork(asio::any_io_executor strand, const SessionConfig& config,
                               std::shared_ptr<InboxChannel> inbox)
    : strand_(strand), config_(config), inbox_(std::move(inbox)) {}

asio::awaitable<std::expected<Gathered, SessionError>> SessionNetwork::gather() {
    using Result = std::expected<Gathered, SessionError>;
    net::GatherOptions options{config_.stun_servers, config_.upnp_enabled,
                               config_.include_loopback};
    net::GatherServices services;
    if (config_.upnp_enabled) {
        upnp_ = std::make_unique<net::UpnpClient>();
        services.map_port =
            [this](std::uint16_t port) -> asio::awaitable<std::optional<asio::ip::udp::endpoint>> {
            auto mapping = co_await upnp_->map_port(port);
            // A failed mapping is reported as no endpoint, not as an error.
            if (!mapping) {
                co_return std::nullopt;
            }
            // The external address is read before the mapping is moved into the member that keeps
            // it for close().
            auto external = mapping->external();
            port_mapping_.emplace(std::move(*mapping));
            co_return external;
        };
    }
    auto gathered = co_await net::gather_candidates(options, services);
    if (!gathered) {
        // A missing address gets its own failure because it leads to ConnNatTraversalFailed, while
        // a socket failure becomes InternalError.
        if (gathered.error().kind == net::GatherError::Kind::NoAddress) {
            co_return Result(std::unexpect, SessionFailure::NoReachableAddress);
        }
        co_return Result(std::unexpect, SocketFailure{gathered.error().system.message()});
    }
    socket_.emplace(std::move(gathered->socket));
    co_return Gathered{std::move(gathered->candidates), gathered->nat_type};
}

void SessionNetwork::start_lan_advertisement(const net::SessionId& session_id,
                                             const std::vector<net::Candidate>& candidates) {
    std::vector<net::Candidate> hosts;
    // Only candidates of kind Host are announced on the LAN: of two Host entries and one of
    // another kind, two remain. With none left, nothing is started.
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(hosts),
                 [](const auto& c) { return c.kind == net::CandidateKind::Host; });
    if (!config_.lan_discovery || hosts.empty()) {
        return;
    }
    auto started = net::start_lan_advertisement(strand_, net::make_lan_id(session_id),
                                                config_.device_name, hosts, lan_transport_);
    // LAN discovery is an extra path, so a failure is logged and the session goes on.
    if (!started) {
        spdlog::info("LAN advertisement could not start error=\"{}\"", started.error().text());
        return;
    }
    lan_advertisement_.emplace(std::move(*started));
}

void SessionNetwork::start_lan_discovery(const net::SessionId& session_id,
                                         std::vector<asio::ip::udp::endpoint> invite_addresses) {
    if (!config_.lan_discovery) {
        return;
    }
    // Stored in members because the task runs on after this function returns, when its parameters
    // are gone.
    lan_id_ = net::make_lan_id(session_id);
    invite_addresses_ = std::move(invite_addresses);
    lan_discovery_.start(strand_,
                         net::discover_host(lan_id_, invite_addresses_, targets_, lan_transport_,
                                            &lan_host_answered_));
}

void SessionNetwork::start_punch(const net::SessionId& session_id, const net::PunchKey& punch_key,
                                 net::PunchRole role,
                                 std::chrono::steady_clock::duration time_limit) {
    punch_.start(strand_,
                 run_punch(*socket_, targets_, session_id, punch_key, role, time_limit,
                           &punch_heard_, inbox_));
}

std::expected<void, SessionError> SessionNetwork::create_endpoint(identity::IdentityPtr identity) {
    // The socket is moved away, so punching, which works on a reference to it, must have been
    // stopped by now. It is given up even when creation fails, so a second call would need a new
    // gather().
    auto endpoint =
        net::create_endpoint(strand_, std::move(*socket_), std::move(identity), config_.transport);
    // Moving the socket out leaves the optional engaged; the reset marks it as empty.
    socket_.reset();
    if (!endpoint) {
        return std::unexpected(SessionError{endpoint.error()});
    }
    endpoint_ = std::move(*endpoint);
    return {};
}

void SessionNetwork::start_accept() {
    connector_.start(strand_, run_accept(*endpoint_, inbox_));
}

void SessionNetwork::start_connect(asio::ip::udp::endpoint peer,
                                   identity::Fingerprint expected_host) {
    connector_.start(strand_, run_connect(*endpoint_, peer, expected_host, inbox_));
}

void SessionNetwork::start_accept_control(net::QuicConnection connection) {
    control_opener_.start(strand_, run_accept_control(std::move(connection), inbox_));
}

// Each user goes before what it uses: punching before the socket, the connector before the
// endpoint, the mapping before the UPnP client that made it. Parts that were never created are
// skipped, so this also works after a failed gather(). The bare socket is still there only if the
// session ended before create_endpoint().
asio::awaitable<void> SessionNetwork::close() {
    co_await lan_discovery_.stop();
    lan_advertisement_.reset();
    co_await punch_.stop();
    co_await connector_.stop();
    co_await control_opener_.stop();
    connection_.reset();
    if (endpoint_) {
        co_await endpoint_->close();
        endpoint_.reset();
    }
    socket_.reset();
    if (port_mapping_) {
        co_await port_mapping_->remove();
        port_mapping_.reset();
    }
    if (upnp_) {
        co_await upnp_->close();
        upnp_.reset();
    }
}

}  // namespace varnik::session
