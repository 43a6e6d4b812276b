#include "common/log.hpp"
#include "desktop/input.hpp"
#include "identity/sas.hpp"
#include "media/h264.hpp"
#include "net/candidates.hpp"
#include "session/active_phase.hpp"
#include "session/peer_silence.hpp"
#include "session/clipboard_sync.hpp"
#include "session/file_transfer.hpp"
#include "session/host_input.hpp"
#include "session/host_screen.hpp"
#include "session/permissions.hpp"
#include "session/session_core.hpp"
#include "session/unattended.hpp"

namespace varnik::session {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<UnattendedStore> unattended_store_for(const SessionConfig& config) {
    if (config.unattended_store) {
        return UnattendedStore{config.unattended_store};
    }
    if (config.persist_identity) {
        return UnattendedStore::default_store();
    }
    return std::nullopt;
}

std::vector<asio::ip::udp::endpoint> addresses_of(const std::vector<net::Candidate>& list) {
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& candidate : list) {
        out.push_back(candidate.address);
    }
    return out;
}

// The host: publish an invite, wait for the viewer's probe, take its connection and control
// stream, admit it (by password or by the user's decision), then the active phase with the
// screen.
class HostSession {
  public:
    explicit HostSession(SessionCore& core)
        : core_(core),
          config_(core.config()),
          network_(core.network()),
          sound_(config_.audio_enabled) {}

    asio::awaitable<SessionOutcome> run() {
        auto prepared = co_await core_.prepare(identity::Role::Host);
        if (!prepared) {
            co_return prepared.error();
        }
        identity_ = prepared->identity;

        auto invite = codes::make_invite(identity_->fingerprint, prepared->candidates,
                                         codes::unix_now(), config_.code_ttl_secs);
        if (!invite) {
            co_return failed(invite.error());
        }
        invite_ = std::move(*invite);
        network_.start_lan_advertisement(invite_.session_id, prepared->candidates);
        SessionEvent ready = event::InviteReady{codes::encode_invite(invite_), invite_.expires_at};
        co_await core_.emit(std::move(ready));

        network_.start_punch(invite_.session_id, invite_.punch_key, net::PunchRole::Host,
                             std::chrono::seconds(config_.code_ttl_secs));
        if (auto waited = co_await wait_for_viewer(); !waited) {
            co_return waited.error();
        }
        core_.on_early_command([this](SessionCommand& command) { return early_command(command); });
        auto admitted = co_await handshake();
        if (!admitted) {
            co_return admitted.error();
        }
        ActivePhase active(core_);
        // Added before the screen, which tells it about the share, so that it is stopped after.
        auto input = make_host_input(*admitted);
        ShareWatcher& share_watcher = *input;
        active.add(std::move(input));
        active.add(make_host_screen(core_, *admitted, sound_, share_watcher));
        active.add(make_clipboard_sync(core_, admitted->permissions));
        active.add(make_file_transfer(core_, identity::Role::Host, admitted->permissions));
        active.add(std::make_unique<AnswerAfterAdmission>(*this));
        active.add(make_peer_silence_watch(core_));
        co_return co_await active.run();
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
                take_sound_choice(*command);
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
        co_await network_.stop_punch();
        network_.stop_lan_advertisement();
        SessionEvent connecting = event::Connecting{};
        co_await core_.emit(std::move(connecting));
        if (auto created = network_.create_endpoint(identity_); !created) {
            co_return Result(std::unexpect, failed(created.error()));
        }
        // Without an accepted answer any viewer may try; the number and the user decide.
        network_.endpoint().set_expected_client(expected_viewer_);
        // But only the one that punched: a stranger who merely learnt the port cannot race it.
        // A viewer that probes from then on is answered with our probe, so that one who holds
        // the invite and punched first cannot shut the genuine viewer out by it.
        const auto own_probe =
            net::make_probe(invite_.session_id, invite_.punch_key, net::PunchRole::Host);
        network_.endpoint().accept_only_from(
            viewer_address,
            [session_id = invite_.session_id, punch_key = invite_.punch_key](ByteView datagram) {
                return net::check_probe(datagram, session_id, punch_key) == net::PunchRole::Viewer;
            },
            Bytes(own_probe.begin(), own_probe.end()));
        co_return Result{};
    }

    asio::awaitable<void> submit_answer(const std::string& text) {
        auto answer = codes::decode_answer(text);
        std::optional<ErrorCode> rejection;
        if (!answer) {
            rejection = codes::to_code(answer.error());
        } else if (answer->session_id != invite_.session_id) {
            rejection = ErrorCode::ConnCodeInvalid;
        }
        if (rejection) {
            SessionEvent rejected = event::AnswerRejected{*rejection};
            co_await core_.emit(std::move(rejected));
            co_return;
        }
        expected_viewer_ = answer->viewer_fingerprint;
        network_.punch_targets().set(addresses_of(answer->candidates));
    }

    // An answer submitted after punching: checked as while waiting, and a valid one still pins
    // the viewer. Handshakes that start from now on admit only its certificate; a viewer already
    // connected with another one is refused before anything is granted (see
    // viewer_contradicts_answer), so the user's answer is never ignored without a word.
    asio::awaitable<void> late_answer(const std::string& text) {
        co_await submit_answer(text);
        network_.endpoint().set_expected_client(expected_viewer_);
    }

    // Apart from answers and the sound choice, nothing is to be done with commands before the
    // viewer is admitted.
    asio::awaitable<void> early_command(SessionCommand& command) {
        if (auto* answer = std::get_if<command::SubmitAnswer>(&command)) {
            co_await late_answer(answer->answer_code);
        }
        take_sound_choice(command);
    }

    // The user may choose whether the sound goes out before approving (the share may start in
    // the same breath as the approval).
    void take_sound_choice(const SessionCommand& command) {
        if (const auto* sound = std::get_if<command::SetAudio>(&command)) {
            sound_ = sound->enabled;
        }
    }

    // Whether the connected viewer's certificate is another than the accepted answer names.
    bool viewer_contradicts_answer() const {
        const auto& connection = network_.connection();
        return expected_viewer_ && connection &&
               connection->peer_fingerprint() != *expected_viewer_;
    }

    // The viewer was admitted after its number was compared; an answer cannot undo that, but the
    // user learns when it names somebody else.
    class AnswerAfterAdmission final : public Feature {
      public:
        explicit AnswerAfterAdmission(HostSession& host) : host_(host) {}

        asio::awaitable<Claimed> on_command(SessionCommand& command) override {
            auto* answer = std::get_if<command::SubmitAnswer>(&command);
            if (answer == nullptr) {
                co_return false;
            }
            co_await host_.late_answer(answer->answer_code);
            if (host_.viewer_contradicts_answer()) {
                SessionEvent rejected = event::AnswerRejected{ErrorCode::ConnIdentityMismatch};
                co_await host_.core_.emit(std::move(rejected));
            }
            co_return true;
        }

      private:
        HostSession& host_;
    };

    asio::awaitable<std::expected<Admission, SessionOutcome>> handshake() {
        using Result = std::expected<Admission, SessionOutcome>;
        auto timeout = config_.handshake_timeout;

        network_.start_accept();
        auto connection = co_await core_.wait_for<inbox::ConnectionReady>(Clock::now() + timeout);
        if (!connection) {
            co_return Result(std::unexpect, connection.error());
        }
        // One session serves one viewer: nobody else gets a connection from here on.
        network_.endpoint().stop_accepting(*connection);
        network_.set_connection(*connection);
        auto viewer_fingerprint = connection->peer_fingerprint();

        network_.start_accept_control(*connection);
        auto control = co_await core_.wait_for<inbox::StreamReady>(Clock::now() + timeout);
        if (!control) {
            co_return Result(std::unexpect, control.error());
        }
        core_.control().open(std::move(*control));

        auto hello = co_await core_.expect_hello(timeout);
        if (!hello) {
            co_return Result(std::unexpect, hello.error());
        }
        SessionMessage own_hello = msg::Hello{msg::protocol_version, std::string(msg::version_text),
                                              config_.device_name, capabilities()};
        if (auto sent = co_await core_.control().send(std::move(own_hello)); !sent) {
            co_return Result(std::unexpect, failed(sent.error()));
        }

        auto requested = co_await core_.next_step(Clock::now() + timeout);
        if (!requested) {
            co_return Result(std::unexpect, requested.error());
        }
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
        msg::AccessRequest request = std::move(*access);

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
            // The password admits without asking, to what the viewer asked for.
            grant = permission::effective(permission::all, request.permissions);
        } else if (verdict == Verdict::Ask) {
            SessionEvent asking = event::AwaitingApproval{hello->device_name, sas};
            co_await core_.emit(std::move(asking));
            spdlog::info("viewer requested permissions permissions={}", request.permissions);
            auto decided = co_await wait_for_decision(closed_locally, contradicted);
            if (!decided) {
                co_return Result(std::unexpect, decided.error());
            }
            // The user's choice, within what the viewer asked for.
            if (*decided) {
                grant = permission::effective(**decided, request.permissions);
            }
        }

        if (!grant) {
            // The refusal never says why: a wrong password, a lock-out and a "no" look alike.
            SessionMessage refusal = msg::AccessDecision{false, 0, ErrorCode::ConnPeerRejected};
            co_await core_.control().send(std::move(refusal));
            co_await core_.control().send_bye(ErrorCode::ConnPeerRejected);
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
        if (auto sent = co_await core_.control().send(std::move(decision)); !sent) {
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
                        static_cast<std::uint8_t>(approve->permissions | permission::view));
                }
                if (std::holds_alternative<command::Reject>(*command)) {
                    co_return Result(std::nullopt);
                }
                take_sound_choice(*command);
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

    std::uint32_t capabilities() const {
        std::uint32_t bits =
            config_.h264_enabled && media::H264Decoder::create() ? msg::capability_h264 : 0;
        if (desktop::can_inject_text()) {
            bits |= msg::capability_text_input;
        }
        return bits;
    }

    SessionCore& core_;
    const SessionConfig& config_;
    SessionNetwork& network_;
    identity::IdentityPtr identity_;
    codes::InviteCode invite_;
    std::optional<identity::Fingerprint> expected_viewer_;
    // Whether the host's sound goes out while sharing; SetAudio changes it.
    bool sound_;
};

}  // namespace

asio::awaitable<void> run_host_session(std::shared_ptr<SessionCore> core) {
    return run_session<HostSession>(std::move(core), "host");
}

}  // namespace varnik::session
