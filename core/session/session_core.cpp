#include "session/session_core.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "net/dns_packet.hpp"

#include <algorithm>
#include <iterator>

namespace varnik::session {
namespace {

constexpr auto bye_drain_time = std::chrono::seconds(1);
// Bytes the control stream may hold unsent (held back by the peer's flow control) before the
// session gives the peer up: room for two of the largest messages.
constexpr std::size_t control_unsent_limit = 2 * max_frame_payload;

// Delivers `item` into the inbox, waiting for room. False once the inbox is closed.
asio::awaitable<bool> deliver(const std::shared_ptr<InboxChannel>& channel, InboxItem item) {
    asio::error_code ec;
    co_await channel->async_send(asio::error_code{}, std::move(item),
                                 asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> run_punch(asio::ip::udp::socket& socket, const net::PunchTargets& targets,
                                identity::SessionId session_id, identity::PunchKey punch_key,
                                net::PunchRole role, std::chrono::steady_clock::duration limit,
                                std::shared_ptr<InboxChannel> inbox) {
    auto result = co_await net::punch(socket, targets, session_id, punch_key, role, limit);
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

asio::awaitable<void> run_accept_control(net::QuicConnection connection,
                                         std::shared_ptr<InboxChannel> inbox) {
    auto result = co_await net::accept_control(connection);
    InboxItem item = inbox::StreamReady{std::move(result)};
    co_await deliver(inbox, std::move(item));
}

asio::awaitable<void> run_finish(net::SendStream& stream) {
    co_await stream.finish();
}

}  // namespace

bool is_close(const InboxItem& item) {
    if (std::holds_alternative<inbox::CommandsClosed>(item)) {
        return true;
    }
    auto* command = std::get_if<SessionCommand>(&item);
    return command != nullptr && std::holds_alternative<command::Close>(*command);
}

SessionCore::SessionCore(asio::any_io_executor strand, SessionConfig config,
                         std::shared_ptr<CommandChannel> commands,
                         std::shared_ptr<EventChannel> events)
    : strand_(strand),
      config_(std::move(config)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      inbox_(strand) {}

void SessionCore::start_commands() {
    command_forwarder_.start(strand_, forward_commands());
}

asio::awaitable<void> SessionCore::forward_commands() {
    auto inbox = inbox_.channel();
    for (;;) {
        asio::error_code ec;
        auto command =
            co_await commands_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        InboxItem item = ec ? InboxItem{inbox::CommandsClosed{}} : InboxItem{std::move(command)};
        if (!co_await deliver(inbox, std::move(item)) || ec) {
            co_return;
        }
    }
}

asio::awaitable<void> SessionCore::emit(SessionEvent event) {
    asio::error_code ignored;
    co_await events_->async_send(asio::error_code{}, std::move(event),
                                 asio::redirect_error(asio::use_awaitable, ignored));
}


asio::awaitable<std::expected<std::vector<identity::Candidate>, SessionError>>
SessionCore::gather() {
    using Result = std::expected<std::vector<identity::Candidate>, SessionError>;
    net::GatherOptions options{config_.stun_servers, config_.upnp_enabled,
                               config_.include_loopback};
    net::GatherServices services;
    if (config_.upnp_enabled) {
        upnp_ = std::make_unique<net::UpnpClient>();
        services.map_port =
            [this](std::uint16_t port) -> asio::awaitable<std::optional<asio::ip::udp::endpoint>> {
            auto mapping = co_await upnp_->map_port(port);
            if (!mapping) {
                co_return std::nullopt;
            }
            auto external = mapping->external();
            port_mapping_.emplace(std::move(*mapping));
            co_return external;
        };
    }
    auto gathered = co_await net::gather_candidates(options, services);
    if (!gathered) {
        if (gathered.error().kind == net::GatherError::Kind::NoAddress) {
            co_return Result(std::unexpect, SessionFailure::NoReachableAddress);
        }
        co_return Result(std::unexpect, SocketFailure{gathered.error().system.message()});
    }
    socket_.emplace(std::move(gathered->socket));
    SessionEvent network = event::NetworkInfo{gathered->nat_type};
    co_await emit(std::move(network));
    co_return std::move(gathered->candidates);
}

void SessionCore::start_lan_advertisement(const identity::SessionId& session_id,
                                          const std::vector<identity::Candidate>& candidates) {
    std::vector<identity::Candidate> hosts;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(hosts),
                 [](const auto& c) { return c.kind == identity::CandidateKind::Host; });
    if (!config_.lan_discovery || hosts.empty()) {
        return;
    }
    auto started = net::start_lan_advertisement(strand_, net::make_lan_id(session_id),
                                                config_.device_name, hosts, lan_transport_);
    if (!started) {
        spdlog::info("LAN advertisement could not start error=\"{}\"", started.error().text());
        return;
    }
    lan_advertisement_.emplace(std::move(*started));
}

void SessionCore::start_lan_discovery(const identity::SessionId& session_id,
                                      std::vector<asio::ip::udp::endpoint> invite_addresses) {
    if (!config_.lan_discovery) {
        return;
    }
    lan_id_ = net::make_lan_id(session_id);
    invite_addresses_ = std::move(invite_addresses);
    lan_discovery_.start(strand_,
                         net::discover_host(lan_id_, invite_addresses_, targets_, lan_transport_));
}

void SessionCore::start_punch(const identity::SessionId& session_id,
                              const identity::PunchKey& punch_key, net::PunchRole role,
                              std::chrono::steady_clock::duration time_limit) {
    punch_.start(strand_, run_punch(*socket_, targets_, session_id, punch_key, role, time_limit,
                                    inbox_.channel()));
}

std::expected<void, SessionError> SessionCore::create_endpoint(identity::IdentityPtr identity) {
    auto endpoint =
        net::create_endpoint(strand_, std::move(*socket_), std::move(identity), config_.transport);
    socket_.reset();
    if (!endpoint) {
        return std::unexpected(SessionError{endpoint.error()});
    }
    endpoint_ = std::move(*endpoint);
    return {};
}

void SessionCore::start_accept() {
    connector_.start(strand_, run_accept(*endpoint_, inbox_.channel()));
}

void SessionCore::start_connect(asio::ip::udp::endpoint peer, identity::Fingerprint expected_host) {
    connector_.start(strand_, run_connect(*endpoint_, peer, expected_host, inbox_.channel()));
}

void SessionCore::start_accept_control(net::QuicConnection connection) {
    control_opener_.start(strand_, run_accept_control(std::move(connection), inbox_.channel()));
}

void SessionCore::set_control(net::BidiStream control) {
    control_.emplace(std::move(control));
    control_reader_.start(strand_, read_control());
}

asio::awaitable<void> SessionCore::read_control() {
    auto inbox = inbox_.channel();
    ReceiveBuffer buffer;
    for (;;) {
        auto received = co_await receive_message(control_->recv, buffer);
        if (received) {
            InboxItem item = inbox::Message{std::move(*received)};
            if (!co_await deliver(inbox, std::move(item))) {
                co_return;
            }
            continue;
        }
        std::optional<SessionError> error;
        const auto& failure = received.error();
        if (auto* frame = std::get_if<FrameError>(&failure)) {
            error = net::NetError{net::NetError::Kind::MalformedMessage, frame->text()};
        } else if (auto* transport = std::get_if<net::NetError>(&failure)) {
            error = *transport;
        }
        InboxItem item = inbox::ControlEnded{std::move(error)};
        co_await deliver(inbox, std::move(item));
        co_return;
    }
}

asio::awaitable<std::expected<void, SessionError>> SessionCore::send(SessionMessage message) {
    using Result = std::expected<void, SessionError>;
    auto& stream = control_->send;
    // Bytes of the control stream that have gone out to the network.
    const std::uint64_t sent = stream.written() - stream.unsent();
    const bool pong = std::holds_alternative<msg::Pong>(message);
    if (pong && sent < last_pong_end_) {
        // The previous answer has not gone out yet: a peer that pings without reading gets no
        // queue of answers.
        co_return Result{};
    }
    if (!control_moving(sent)) {
        co_return std::unexpected(SessionError{net::NetError{net::NetError::Kind::Closed, {}}});
    }
    auto frame = encode_frame(message);
    if (!frame) {
        // Only text that is not UTF-8 fails here; it is dropped rather than ending the session.
        spdlog::warn("control message could not be encoded; dropped error=\"{}\"",
                     frame.error().text());
        co_return Result{};
    }
    // Never waits: the session loop must stay free for commands (a close above all), and what
    // the stream may hold is bounded just above.
    if (auto written = stream.write_now(*frame); !written) {
        co_return std::unexpected(SessionError{written.error()});
    }
    if (pong) {
        last_pong_end_ = stream.written();
    }
    co_return Result{};
}

bool SessionCore::control_moving(std::uint64_t sent) {
    const auto now = Clock::now();
    const std::size_t unsent = control_->send.unsent();
    if (unsent == 0 || sent != control_progress_offset_) {
        control_progress_offset_ = sent;
        control_progress_at_ = now;
    } else if (now - control_progress_at_ >= config_.transport.idle_timeout) {
        spdlog::warn("the peer has not read the control stream for the idle time; giving up");
        return false;
    }
    if (unsent > control_unsent_limit) {
        spdlog::warn("the peer does not read the control stream; giving up unsent={}", unsent);
        return false;
    }
    return true;
}

asio::awaitable<void> SessionCore::send_bye(std::optional<ErrorCode> reason) {
    if (!control_) {
        co_return;
    }
    SessionMessage bye = msg::Bye{reason};
    auto deadline = Clock::now() + bye_drain_time;
    if (co_await send(std::move(bye))) {
        // Finishing waits for the peer's acknowledgement; it gets the drain time and no more.
        SideTask finisher;
        finisher.start(strand_, run_finish(control_->send));
        for (;;) {
            auto item = co_await inbox_.next(deadline);
            if (!item || std::holds_alternative<inbox::ControlEnded>(*item)) {
                break;
            }
        }
        co_await finisher.stop();
    }
}

asio::awaitable<std::expected<msg::Hello, SessionOutcome>> SessionCore::expect_hello(
    std::chrono::milliseconds timeout) {
    using Result = std::expected<msg::Hello, SessionOutcome>;
    auto fail = [](SessionError error) {
        return Result(std::unexpect, SessionOutcome(std::unexpect, std::move(error)));
    };
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto item = co_await inbox_.next(deadline);
        if (!item) {
            co_return fail(SessionFailure::Timeout);
        }
        if (is_close(*item)) {
            co_return Result(std::unexpect, SessionOutcome(std::nullopt));
        }
        if (auto* ended = std::get_if<inbox::ControlEnded>(&*item)) {
            co_return fail(ended->error ? *ended->error : SessionError{SessionFailure::Closed});
        }
        auto* received = std::get_if<inbox::Message>(&*item);
        if (received == nullptr) {
            continue;  // other commands wait for the active phase and are dropped
        }
        auto* hello = std::get_if<msg::Hello>(&received->message);
        if (hello == nullptr) {
            co_return fail(SessionFailure::ProtocolViolation);
        }
        if (hello->protocol != msg::protocol_version) {
            co_await send_bye(ErrorCode::ConnVersionIncompatible);
            co_return fail(SessionFailure::IncompatibleVersion);
        }
        co_return std::move(*hello);
    }
}

asio::awaitable<void> SessionCore::finish(SessionOutcome outcome, const char* role) {
    co_await command_forwarder_.stop();
    co_await lan_discovery_.stop();
    lan_advertisement_.reset();
    co_await punch_.stop();
    co_await connector_.stop();
    co_await control_opener_.stop();
    co_await control_reader_.stop();
    control_.reset();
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
    inbox_.close();

    std::optional<ErrorCode> reason;
    if (outcome) {
        reason = *outcome;
    } else {
        spdlog::info("{} session ended with an error error=\"{}\"", role, to_text(outcome.error()));
        reason = to_code(outcome.error());
    }
    SessionEvent closed = event::Closed{reason};
    co_await emit(std::move(closed));
    commands_->close();
}

}  // namespace varnik::session
