#include <asio/redirect_error.hpp>

#include "common/log.hpp"
#include "identity/sas.hpp"
#include "media/h264.hpp"
#include "net/candidates.hpp"
#include "session/screen_streaming.hpp"
#include "session/session_core.hpp"
#include "session/session_runner.hpp"
#include "session/unattended.hpp"

namespace varnik::session {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t view_permission = 0x01;
constexpr std::uint8_t all_permissions = 0x0F;

SessionOutcome failed(SessionError error) {
    return SessionOutcome(std::unexpect, std::move(error));
}

std::optional<UnattendedStore> unattended_store_for(const SessionConfig& config) {
    if (config.unattended_store) {
        return UnattendedStore{config.unattended_store};
    }
    if (config.persist_identity) {
        return UnattendedStore::default_store();
    }
    return std::nullopt;
}

std::vector<asio::ip::udp::endpoint> addresses_of(const std::vector<identity::Candidate>& list) {
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& candidate : list) {
        out.push_back(candidate.address);
    }
    return out;
}

class HostSession {
  public:
    explicit HostSession(SessionCore& core) : core_(core), config_(core.config()) {}

    asio::awaitable<SessionOutcome> run() {
        SessionEvent preparing = event::Preparing{};
        co_await core_.emit(std::move(preparing));
        auto identity =
            identity::load_or_create_identity(identity::Role::Host, config_.persist_identity);
        if (!identity) {
            co_return failed(net::NetError{net::NetError::Kind::Identity, ""});
        }
        identity_ = *identity;

        auto candidates = co_await core_.gather();
        if (!candidates) {
            co_return failed(candidates.error());
        }

        auto invite = identity::make_invite(identity_->fingerprint, *candidates,
                                            identity::unix_now(), config_.code_ttl_secs);
        if (!invite) {
            co_return failed(invite.error());
        }
        invite_ = std::move(*invite);
        core_.start_lan_advertisement(invite_.session_id, *candidates);
        SessionEvent ready =
            event::InviteReady{identity::encode_invite(invite_), invite_.expires_at};
        co_await core_.emit(std::move(ready));

        core_.start_punch(invite_.session_id, invite_.punch_key, net::PunchRole::Host,
                          std::chrono::seconds(config_.code_ttl_secs));
        auto waited = co_await wait_for_viewer();
        if (!waited) {
            co_return waited.error();
        }
        auto admitted = co_await handshake();
        if (!admitted) {
            co_return admitted.error();
        }
        auto outcome = co_await active(*admitted);
        // Every way out of the active phase: the run goes before the session releases the
        // connection it streams on.
        co_await stop_screen();
        co_return outcome;
    }

  private:
    // Punching, raced against the commands, until the viewer's probe arrives.
    asio::awaitable<std::expected<void, SessionOutcome>> wait_for_viewer() {
        using Result = std::expected<void, SessionOutcome>;
        asio::ip::udp::endpoint viewer_address;
        for (;;) {
            auto item = co_await core_.inbox().next(std::nullopt);
            if (!item || is_close(*item)) {
                co_return Result(std::unexpect, SessionOutcome(std::nullopt));
            }
            if (auto* command = std::get_if<SessionCommand>(&*item)) {
                if (auto* answer = std::get_if<command::SubmitAnswer>(command)) {
                    co_await submit_answer(answer->answer_code);
                }
                continue;
            }
            if (auto* punched = std::get_if<inbox::PunchFinished>(&*item)) {
                if (!punched->result) {
                    co_return Result(std::unexpect, failed(punched->result.error()));
                }
                viewer_address = *punched->result;
                spdlog::info("viewer reached us address={}", viewer_address.address().to_string());
                break;
            }
        }
        co_await core_.stop_punch();
        core_.stop_lan_advertisement();
        SessionEvent connecting = event::Connecting{};
        co_await core_.emit(std::move(connecting));
        if (auto created = core_.create_endpoint(identity_); !created) {
            co_return Result(std::unexpect, failed(created.error()));
        }
        // Without an accepted answer any viewer may try; the number and the user decide.
        core_.endpoint().set_expected_client(expected_viewer_);
        // But only the one that punched: a stranger who merely learnt the port cannot race it.
        core_.endpoint().accept_only_from(
            viewer_address, [session_id = invite_.session_id,
                             punch_key = invite_.punch_key](ByteView datagram) {
                return net::check_probe(datagram, session_id, punch_key) == net::PunchRole::Viewer;
            });
        co_return Result{};
    }

    asio::awaitable<void> submit_answer(const std::string& text) {
        auto answer = identity::decode_answer(text);
        std::optional<ErrorCode> rejection;
        if (!answer) {
            rejection = identity::to_code(answer.error());
        } else if (answer->session_id != invite_.session_id) {
            rejection = ErrorCode::ConnCodeInvalid;
        }
        if (rejection) {
            SessionEvent rejected = event::AnswerRejected{*rejection};
            co_await core_.emit(std::move(rejected));
            co_return;
        }
        expected_viewer_ = answer->viewer_fingerprint;
        core_.punch_targets().set(addresses_of(answer->candidates));
    }

    // An answer submitted after punching: checked as while waiting, and a valid one still pins
    // the viewer. Handshakes that start from now on admit only its certificate; a viewer already
    // connected with another one is refused before anything is granted (see
    // viewer_contradicts_answer), so the user's answer is never ignored without a word.
    asio::awaitable<void> late_answer(const std::string& text) {
        co_await submit_answer(text);
        core_.endpoint().set_expected_client(expected_viewer_);
    }

    // Whether the connected viewer's certificate is another than the accepted answer names.
    bool viewer_contradicts_answer() const {
        const auto& connection = core_.connection();
        return expected_viewer_ && connection &&
               connection->peer_fingerprint() != *expected_viewer_;
    }

    // The next item within the handshake time, as an outcome when it ends the session.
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
            if (auto* command = std::get_if<SessionCommand>(&*item)) {
                // Apart from answers, nothing to do with commands before the viewer is admitted.
                if (auto* answer = std::get_if<command::SubmitAnswer>(command)) {
                    co_await late_answer(answer->answer_code);
                }
                continue;
            }
            co_return std::move(*item);
        }
    }

    asio::awaitable<std::expected<Admission, SessionOutcome>> handshake() {
        using Result = std::expected<Admission, SessionOutcome>;
        auto timeout = config_.handshake_timeout;

        core_.start_accept();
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
        // One session serves one viewer: nobody else gets a connection from here on.
        core_.endpoint().stop_accepting(*ready->result);
        core_.set_connection(*ready->result);
        auto viewer_fingerprint = ready->result->peer_fingerprint();

        core_.start_accept_control(*ready->result);
        auto opened = co_await next_step(Clock::now() + timeout);
        if (!opened) {
            co_return Result(std::unexpect, opened.error());
        }
        auto* stream = std::get_if<inbox::StreamReady>(&*opened);
        if (stream == nullptr || !stream->result) {
            co_return Result(std::unexpect,
                             failed(stream ? SessionError{stream->result.error()}
                                           : SessionError{SessionFailure::ProtocolViolation}));
        }
        core_.set_control(std::move(*stream->result));

        // Answers that arrive meanwhile are handled right after; a handful is plenty.
        constexpr std::size_t held_answers_limit = 8;
        std::vector<std::string> held_answers;
        auto hello = co_await core_.expect_hello(timeout, [&](SessionCommand&& command) {
            auto* answer = std::get_if<command::SubmitAnswer>(&command);
            if (answer != nullptr && held_answers.size() < held_answers_limit) {
                held_answers.push_back(std::move(answer->answer_code));
            }
        });
        if (!hello) {
            co_return Result(std::unexpect, hello.error());
        }
        for (const auto& text : held_answers) {
            co_await late_answer(text);
        }
        SessionMessage own_hello = msg::Hello{msg::protocol_version, std::string(msg::version_text),
                                              config_.device_name, capabilities()};
        if (auto sent = co_await core_.send(std::move(own_hello)); !sent) {
            co_return Result(std::unexpect, failed(sent.error()));
        }

        auto requested = co_await next_step(Clock::now() + timeout);
        if (!requested) {
            co_return Result(std::unexpect, requested.error());
        }
        msg::AccessRequest request;
        if (auto* ended = std::get_if<inbox::ControlEnded>(&*requested)) {
            co_return Result(
                std::unexpect,
                failed(ended->error ? *ended->error : SessionError{SessionFailure::Closed}));
        }
        auto* received = std::get_if<inbox::Message>(&*requested);
        auto* access = received ? std::get_if<msg::AccessRequest>(&received->message) : nullptr;
        if (access == nullptr) {
            co_return Result(std::unexpect, failed(SessionFailure::ProtocolViolation));
        }
        request = std::move(*access);

        // An answer accepted after punching names another viewer than the one connected.
        bool contradicted = viewer_contradicts_answer();
        Verdict verdict = contradicted ? Verdict::Refuse : Verdict::Ask;
        if (auto store = contradicted ? std::nullopt : unattended_store_for(config_)) {
            std::optional<std::string_view> password;
            if (request.password) {
                password = *request.password;
            }
            verdict = verify(*store, password);
        }
        auto sas = identity::short_authentication_string(invite_.host_fingerprint,
                                                         viewer_fingerprint, invite_.session_id);

        std::optional<std::uint8_t> grant;
        bool closed_locally = false;
        if (verdict == Verdict::Accept) {
            grant = all_permissions;
        } else if (verdict == Verdict::Ask) {
            SessionEvent asking = event::AwaitingApproval{hello->device_name, sas};
            co_await core_.emit(std::move(asking));
            spdlog::info("viewer requested permissions permissions={}", request.permissions);
            auto decided = co_await wait_for_decision(closed_locally, contradicted);
            if (!decided) {
                co_return Result(std::unexpect, decided.error());
            }
            grant = *decided;
        }

        if (!grant) {
            // The refusal never says why: a wrong password, a lock-out and a "no" look alike.
            SessionMessage refusal = msg::AccessDecision{false, 0, ErrorCode::ConnPeerRejected};
            co_await core_.send(std::move(refusal));
            co_await core_.send_bye(ErrorCode::ConnPeerRejected);
            // A user who closed the session ended it; there is nothing to report to them.
            std::optional<ErrorCode> reason = ErrorCode::ConnPeerRejected;
            if (closed_locally) {
                reason = std::nullopt;
            } else if (contradicted) {
                reason = ErrorCode::ConnIdentityMismatch;
            }
            co_return Result(std::unexpect, SessionOutcome(reason));
        }
        SessionMessage decision = msg::AccessDecision{true, *grant, std::nullopt};
        if (auto sent = co_await core_.send(std::move(decision)); !sent) {
            co_return Result(std::unexpect, failed(sent.error()));
        }
        SessionEvent active = event::Active{hello->device_name, *grant};
        co_await core_.emit(std::move(active));
        co_return Admission{hello->device_name, *grant, hello->capabilities};
    }

    // The user's decision: a grant mask, nothing for a refusal (also by close, time limit or an
    // answer that names another viewer, which sets `contradicted`), or the end of the session
    // when the viewer goes away meanwhile.
    asio::awaitable<std::expected<std::optional<std::uint8_t>, SessionOutcome>> wait_for_decision(
        bool& closed_locally, bool& contradicted) {
        using Result = std::expected<std::optional<std::uint8_t>, SessionOutcome>;
        auto deadline = Clock::now() + config_.approval_timeout;
        for (;;) {
            auto item = co_await core_.inbox().next(deadline);
            if (!item) {
                co_return Result(std::nullopt);
            }
            if (is_close(*item)) {
                closed_locally = true;
                co_return Result(std::nullopt);
            }
            if (auto* command = std::get_if<SessionCommand>(&*item)) {
                if (auto* approve = std::get_if<command::Approve>(command)) {
                    co_return Result(
                        static_cast<std::uint8_t>(approve->permissions | view_permission));
                }
                if (std::holds_alternative<command::Reject>(*command)) {
                    co_return Result(std::nullopt);
                }
                if (auto* answer = std::get_if<command::SubmitAnswer>(command)) {
                    co_await late_answer(answer->answer_code);
                    if (viewer_contradicts_answer()) {
                        contradicted = true;
                        co_return Result(std::nullopt);
                    }
                }
                continue;
            }
            if (std::holds_alternative<inbox::ControlEnded>(*item)) {
                co_return Result(std::unexpect, SessionOutcome(ErrorCode::ConnLost));
            }
            if (auto* received = std::get_if<inbox::Message>(&*item)) {
                if (std::holds_alternative<msg::Bye>(received->message)) {
                    co_return Result(std::unexpect, SessionOutcome(ErrorCode::ConnLost));
                }
            }
        }
    }

    asio::awaitable<SessionOutcome> active(const Admission& admission) {
        use_h264_ = config_.h264_enabled && (admission.peer_capabilities & msg::capability_h264);
        for (;;) {
            auto item = co_await core_.inbox().next(std::nullopt);
            if (!item || is_close(*item)) {
                co_await stop_screen();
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
                } else if (std::holds_alternative<msg::KeyframeRequest>(message)) {
                    keyframe_->store(true);
                }
                // Input, clipboard and files are not handled yet: dropped.
                continue;
            }
            if (auto* command = std::get_if<SessionCommand>(&*item)) {
                if (auto handled = co_await on_command(*command); !handled) {
                    co_return failed(handled.error());
                }
            }
        }
    }

    asio::awaitable<std::expected<void, SessionError>> on_command(SessionCommand& command) {
        using Result = std::expected<void, SessionError>;
        if (auto* answer = std::get_if<command::SubmitAnswer>(&command)) {
            // The viewer was admitted after its number was compared; an answer cannot undo that,
            // but the user learns when it names somebody else.
            co_await late_answer(answer->answer_code);
            if (viewer_contradicts_answer()) {
                SessionEvent rejected = event::AnswerRejected{ErrorCode::ConnIdentityMismatch};
                co_await core_.emit(std::move(rejected));
            }
            co_return Result{};
        }
        if (auto* text = std::get_if<command::SendText>(&command)) {
            SessionMessage chat = msg::Chat{std::move(text->text)};
            co_return co_await core_.send(std::move(chat));
        }
        if (std::holds_alternative<command::ScreenShareStart>(command)) {
            if (screen_run_) {
                co_return Result{};
            }
            // The input target follows the shared monitor here once input injection exists; the
            // audio relay starts beside the run once sound capture exists.
            co_return co_await restart_screen();
        }
        if (auto* select = std::get_if<command::SelectMonitor>(&command)) {
            selected_monitor_ = select->monitor_index;
            // The input target moves to this monitor here once input injection exists.
            if (!screen_run_) {
                co_return Result{};
            }
            co_return co_await restart_screen();
        }
        if (std::holds_alternative<command::ScreenShareStop>(command)) {
            // The audio relay stops here too once it exists.
            co_await stop_screen();
            SessionMessage stopped = msg::ScreenStopped{};
            co_return co_await core_.send(std::move(stopped));
        }
        // Files are not handled yet: dropped.
        co_return Result{};
    }

    // Replaces any run by a new one on the selected monitor, announced to the viewer first.
    asio::awaitable<std::expected<void, SessionError>> restart_screen() {
        co_await stop_screen();
        SessionMessage started = msg::ScreenStarted{};
        if (auto sent = co_await core_.send(std::move(started)); !sent) {
            co_return sent;
        }
        StreamingParameters parameters;
        parameters.monitor = selected_monitor_;
        parameters.max_fps = config_.max_fps;
        parameters.max_quality = config_.max_quality;
        parameters.refresh_interval = config_.refresh_interval;
        parameters.use_h264 = use_h264_;
        parameters.keyframe = keyframe_;
        screen_run_ = start_streaming(core_.strand(), std::move(parameters), *core_.connection());
        co_return std::expected<void, SessionError>{};
    }

    asio::awaitable<void> stop_screen() {
        if (screen_run_) {
            co_await screen_run_->stop();
            screen_run_.reset();
        }
    }

    std::uint32_t capabilities() const {
        return config_.h264_enabled && media::H264Decoder::create() ? msg::capability_h264 : 0;
    }

    SessionCore& core_;
    const SessionConfig& config_;
    identity::IdentityPtr identity_;
    identity::InviteCode invite_;
    std::optional<identity::Fingerprint> expected_viewer_;

    // Screen sharing of the active phase.
    bool use_h264_ = false;
    KeyframeFlag keyframe_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::uint64_t> selected_monitor_;
    std::unique_ptr<ScreenRun> screen_run_;
};

}  // namespace

asio::awaitable<void> run_host_session(std::shared_ptr<SessionCore> core) {
    core->start_commands();
    HostSession session(*core);
    auto outcome = co_await session.run();
    co_await core->finish(std::move(outcome), "host");
}

}  // namespace varnik::session
