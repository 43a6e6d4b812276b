#include "common/log.hpp"
#include "identity/sas.hpp"
#include "net/candidates.hpp"
#include "session/frame_decoding.hpp"
#include "session/session_core.hpp"
#include "session/session_runner.hpp"

namespace varnik::session {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t all_permissions = 0x0F;

SessionOutcome failed(SessionError error) {
    return SessionOutcome(std::unexpect, std::move(error));
}

class ViewerSession {
  public:
    explicit ViewerSession(SessionCore& core)
        : core_(core),
          config_(core.config()),
          screen_(core.strand(), core.inbox().channel(), core.events()) {}

    asio::awaitable<SessionOutcome> run() {
        SessionEvent preparing = event::Preparing{};
        co_await core_.emit(std::move(preparing));

        auto invite = identity::decode_invite(config_.invite_code);
        if (!invite) {
            co_return failed(invite.error());
        }
        if (auto fresh = identity::check_expiry(*invite, identity::unix_now()); !fresh) {
            co_return failed(fresh.error());
        }
        invite_ = std::move(*invite);

        auto identity =
            identity::load_or_create_identity(identity::Role::Viewer, config_.persist_identity);
        if (!identity) {
            co_return failed(net::NetError{net::NetError::Kind::Identity, ""});
        }
        identity_ = *identity;

        auto candidates = co_await core_.gather();
        if (!candidates) {
            co_return failed(candidates.error());
        }

        auto answer = identity::make_answer(invite_, identity_->fingerprint, *candidates);
        SessionEvent answer_ready = event::AnswerReady{identity::encode_answer(answer)};
        co_await core_.emit(std::move(answer_ready));

        auto path = co_await find_path();
        if (!path) {
            co_return path.error();
        }
        auto admitted = co_await connect_and_handshake(*path);
        if (!admitted) {
            co_return admitted.error();
        }
        co_return co_await active();
    }

  private:
    // Punching toward the invite's candidates, raced against the commands.
    asio::awaitable<std::expected<asio::ip::udp::endpoint, SessionOutcome>> find_path() {
        using Result = std::expected<asio::ip::udp::endpoint, SessionOutcome>;
        std::vector<asio::ip::udp::endpoint> targets;
        for (const auto& candidate : invite_.candidates) {
            targets.push_back(candidate.address);
        }
        core_.punch_targets().set(targets);
        core_.start_lan_discovery(invite_.session_id, std::move(targets));
        core_.start_punch(invite_.session_id, invite_.punch_key, net::PunchRole::Viewer,
                          config_.connect_timeout);
        for (;;) {
            auto item = co_await core_.inbox().next(std::nullopt);
            if (!item || is_close(*item)) {
                co_return Result(std::unexpect, SessionOutcome(std::nullopt));
            }
            if (auto* punched = std::get_if<inbox::PunchFinished>(&*item)) {
                if (!punched->result) {
                    co_return Result(std::unexpect, failed(punched->result.error()));
                }
                auto peer = *punched->result;
                co_await core_.stop_punch();
                co_return peer;
            }
            // Other commands do not apply before the session is active.
        }
    }

    // The next item before `deadline`; close commands end the session without a reason.
    asio::awaitable<std::expected<InboxItem, SessionOutcome>> next_step(
        Clock::time_point deadline) {
        using Result = std::expected<InboxItem, SessionOutcome>;
        for (;;) {
            auto item = co_await core_.inbox().next(deadline);
            if (!item) {
                co_return Result(std::unexpect, failed(SessionFailure::Timeout));
            }
            if (is_close(*item)) {
                co_return Result(std::unexpect, SessionOutcome(std::nullopt));
            }
            if (std::holds_alternative<SessionCommand>(*item)) {
                continue;
            }
            co_return std::move(*item);
        }
    }

    asio::awaitable<std::expected<void, SessionOutcome>> connect_and_handshake(
        asio::ip::udp::endpoint host) {
        using Result = std::expected<void, SessionOutcome>;
        SessionEvent connecting = event::Connecting{};
        co_await core_.emit(std::move(connecting));
        if (auto created = core_.create_endpoint(identity_); !created) {
            co_return Result(std::unexpect, failed(created.error()));
        }
        // The viewer only connects; nobody may open a connection to it.
        core_.endpoint().stop_accepting(std::nullopt);
        auto timeout = config_.handshake_timeout;
        core_.start_connect(host, invite_.host_fingerprint);
        auto connected = co_await next_step(Clock::now() + timeout);
        if (!connected) {
            co_return Result(std::unexpect, connected.error());
        }
        auto* ready = std::get_if<inbox::ConnectionReady>(&*connected);
        if (ready == nullptr || !ready->result) {
            co_return Result(std::unexpect,
                             failed(ready ? SessionError{ready->result.error()}
                                          : SessionError{SessionFailure::ProtocolViolation}));
        }
        net::QuicConnection connection = *ready->result;
        core_.set_connection(connection);

        auto control = co_await net::open_control(connection);
        if (!control) {
            co_return Result(std::unexpect, failed(control.error()));
        }
        core_.set_control(std::move(*control));

        // Hello and the request go out together; the host answers both.
        SessionMessage hello =
            msg::Hello{msg::protocol_version, std::string(msg::version_text), config_.device_name,
                       hello_capabilities(config_.h264_enabled)};
        SessionMessage request = msg::AccessRequest{all_permissions, config_.password};
        for (auto* message : {&hello, &request}) {
            if (auto sent = co_await core_.send(std::move(*message)); !sent) {
                co_return Result(std::unexpect, failed(sent.error()));
            }
        }

        auto host_hello = co_await core_.expect_hello(timeout);
        if (!host_hello) {
            co_return Result(std::unexpect, host_hello.error());
        }
        peer_name_ = host_hello->device_name;
        auto sas = identity::short_authentication_string(
            invite_.host_fingerprint, identity_->fingerprint, invite_.session_id);
        SessionEvent awaiting = event::AwaitingHost{peer_name_, sas};
        co_await core_.emit(std::move(awaiting));

        auto deadline = Clock::now() + config_.approval_timeout + timeout;
        for (;;) {
            auto item = co_await next_step(deadline);
            if (!item) {
                co_return Result(std::unexpect, item.error());
            }
            if (std::holds_alternative<inbox::ControlEnded>(*item)) {
                co_return Result(std::unexpect, SessionOutcome(ErrorCode::ConnPeerRejected));
            }
            auto* received = std::get_if<inbox::Message>(&*item);
            if (received == nullptr) {
                continue;
            }
            if (std::holds_alternative<msg::Bye>(received->message)) {
                co_return Result(std::unexpect, SessionOutcome(ErrorCode::ConnPeerRejected));
            }
            auto* decision = std::get_if<msg::AccessDecision>(&received->message);
            if (decision == nullptr) {
                continue;  // a chat or anything else before the decision is ignored
            }
            if (!decision->accepted) {
                co_return Result(
                    std::unexpect,
                    SessionOutcome(decision->reason.value_or(ErrorCode::ConnPeerRejected)));
            }
            SessionEvent active = event::Active{peer_name_, decision->permissions};
            co_await core_.emit(std::move(active));
            co_return Result{};
        }
    }

    asio::awaitable<SessionOutcome> active() {
        for (;;) {
            auto item = co_await core_.inbox().next(std::nullopt);
            if (!item || is_close(*item)) {
                co_await core_.send_bye(std::nullopt);
                co_return SessionOutcome(std::nullopt);
            }
            if (auto* ended = std::get_if<inbox::ControlEnded>(&*item)) {
                co_return failed(ended->error ? *ended->error
                                              : SessionError{SessionFailure::Closed});
            }
            if (auto* received = std::get_if<inbox::Message>(&*item)) {
                auto& message = received->message;
                if (auto* chat = std::get_if<msg::Chat>(&message)) {
                    SessionEvent text = event::Text{std::move(chat->text)};
                    co_await core_.emit(std::move(text));
                } else if (auto* ping = std::get_if<msg::Ping>(&message)) {
                    SessionMessage pong = msg::Pong{ping->value};
                    if (auto sent = co_await core_.send(std::move(pong)); !sent) {
                        co_return failed(sent.error());
                    }
                } else if (auto* bye = std::get_if<msg::Bye>(&message)) {
                    co_return SessionOutcome(bye->reason);
                } else if (std::holds_alternative<msg::ScreenStarted>(message)) {
                    co_await screen_.screen_started(*core_.connection());
                } else if (std::holds_alternative<msg::ScreenStopped>(message)) {
                    co_await screen_.screen_stopped();
                }
                // Clipboard and file messages are not handled yet: dropped.
                continue;
            }
            if (auto* record = std::get_if<inbox::ScreenRecord>(&*item)) {
                if (auto frame = screen_.dispatch(record->payload)) {
                    SessionEvent tile = std::move(*frame);
                    co_await core_.emit(std::move(tile));
                }
                continue;
            }
            if (std::holds_alternative<inbox::KeyframeNeeded>(*item)) {
                SessionMessage request = msg::KeyframeRequest{};
                if (auto sent = co_await core_.send(std::move(request)); !sent) {
                    co_return failed(sent.error());
                }
                continue;
            }
            auto* command = std::get_if<SessionCommand>(&*item);
            if (command == nullptr) {
                continue;
            }
            std::optional<SessionMessage> outgoing;
            if (auto* text = std::get_if<command::SendText>(command)) {
                outgoing = msg::Chat{std::move(text->text)};
            } else if (auto* input = std::get_if<command::Input>(command)) {
                outgoing = msg::Input{input->event};
            }
            if (outgoing) {
                if (auto sent = co_await core_.send(std::move(*outgoing)); !sent) {
                    co_return failed(sent.error());
                }
            }
        }
    }

  public:
    // The screen receiver and the decoding thread end before the connection is released.
    asio::awaitable<void> stop_screen() { return screen_.stop(); }

  private:
    SessionCore& core_;
    const SessionConfig& config_;
    ViewerScreen screen_;
    identity::IdentityPtr identity_;
    identity::InviteCode invite_;
    std::string peer_name_;
};

}  // namespace

asio::awaitable<void> run_viewer_session(std::shared_ptr<SessionCore> core) {
    core->start_commands();
    ViewerSession session(*core);
    auto outcome = co_await session.run();
    co_await session.stop_screen();
    co_await core->finish(std::move(outcome), "viewer");
}

}  // namespace varnik::session
