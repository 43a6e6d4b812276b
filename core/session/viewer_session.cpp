/*
 * Drives the connecting side of a session from the invite code to the end of the active phase. The
 * steps run one after another in a single coroutine, and each reports failure as a finished
 * session outcome, so the first one that fails ends the run. The decoded invite and the identity
 * are kept as members because path finding and the handshake both build on them. While these steps
 * wait on the core's inbox, a change of the sound setting is remembered and later given to the
 * audio feature.
 */
#include "common/log.hpp"
#include "identity/sas.hpp"
#include "net/candidates.hpp"
#include "session/active_phase.hpp"
#include "session/peer_silence.hpp"
#include "session/clipboard_sync.hpp"
#include "session/file_transfer.hpp"
#include "session/frame_decoding.hpp"
#include "session/permissions.hpp"
#include "session/session_core.hpp"
#include "session/streams.hpp"
#include "session/viewer_audio.hpp"
#include "session/viewer_input.hpp"
#include "session/viewer_screen.hpp"

namespace varnik::session {
namespace {

using Clock = std::chrono::steady_clock;

// The viewer: check the invite, publish an answer, punch toward the host, connect pinned to the
// host's fingerprint, ask for access and wait for the decision, then the active phase with the
// screen and the input.
class ViewerSession {
  public:
    explicit ViewerSession(SessionCore& core)
        : core_(core),
          config_(core.config()),
          network_(core.network()),
          audio_enabled_(config_.audio_enabled) {}

    asio::awaitable<SessionOutcome> run() {
        // Registered before the first wait, so that a sound switch made during preparation is not
        // lost. The handler captures `this` and may run only while this object lives.
        core_.on_early_command([this](SessionCommand& command) { return early_command(command); });
        auto invite = codes::decode_invite(config_.invite_code);
        if (!invite) {
            co_return failed(invite.error());
        }
        if (auto fresh = codes::check_expiry(*invite, codes::unix_now()); !fresh) {
            co_return failed(fresh.error());
        }
        invite_ = std::move(*invite);

        auto prepared = co_await core_.prepare(identity::Role::Viewer);
        if (!prepared) {
            co_return prepared.error();
        }
        identity_ = prepared->identity;
        // The answer carries this viewer's fingerprint and candidates, so it can be made only once
        // prepare has delivered both.
        auto answer = codes::make_answer(invite_, identity_->fingerprint, prepared->candidates);
        SessionEvent answer_ready = event::AnswerReady{codes::encode_answer(answer)};
        co_await core_.emit(std::move(answer_ready));

        auto path = co_await find_path();
        if (!path) {
            co_return path.error();
        }
        auto admitted = co_await connect_and_handshake(*path);
        if (!admitted) {
            co_return admitted.error();
        }
        ActivePhase active(core_);
        active.add(make_viewer_screen(core_));
        active.add(make_viewer_input(core_, *admitted));
        active.add(make_clipboard_sync(core_, admitted->permissions));
        active.add(make_file_transfer(core_, identity::Role::Viewer, admitted->permissions));
        // Takes the member and not the configured value, because a SetAudio command may have
        // changed it since the start.
        active.add(make_viewer_audio(core_, audio_enabled_));
        active.add(make_peer_silence_watch(core_));
        co_return co_await active.run();
    }

  private:
    // Punching toward the invite's candidates, raced against the commands.
    asio::awaitable<std::expected<asio::ip::udp::endpoint, SessionOutcome>> find_path() {
        using Result = std::expected<asio::ip::udp::endpoint, SessionOutcome>;
        std::vector<asio::ip::udp::endpoint> targets;
        for (const auto& candidate : invite_.candidates) {
            targets.push_back(candidate.address);
        }
        network_.punch_targets().set(targets);
        // The list is moved here, after its other use: with these two calls swapped, the punch
        // targets would be set from a moved-from vector.
        network_.start_lan_discovery(invite_.session_id, std::move(targets));
        network_.start_punch(invite_.session_id, invite_.punch_key, net::PunchRole::Viewer,
                             config_.connect_timeout);
        for (;;) {
            auto item = co_await core_.inbox().next(std::nullopt);
            // Closing while the path is still being sought is no failure, so the outcome carries
            // no error code.
            if (!item || is_close(*item)) {
                co_return Result(std::unexpect, SessionOutcome(std::nullopt));
            }
            if (auto* punched = std::get_if<inbox::PunchFinished>(&*item)) {
                if (!punched->result) {
                    // The extra mark needs both conditions: a direct punch that failed and a peer
                    // that was never heard. In the other cases the same error is returned without
                    // it.
                    if (punched->result.error().kind == net::NetError::Kind::DirectFailed &&
                        !network_.heard_from_peer()) {
                        // Nobody there: the code was used already or the host stopped waiting.
                        core_.mark_peer_unheard();
                    }
                    co_return Result(std::unexpect, failed(punched->result.error()));
                }
                auto peer = *punched->result;
                // Punching has to end before the caller goes on to create the QUIC endpoint and
                // connect.
                co_await network_.stop_punch();
                co_return peer;
            }
            if (auto* command = std::get_if<SessionCommand>(&*item)) {
                co_await early_command(*command);
            }
        }
    }

    // Sound may be turned off before the session is active (the host may open its audio stream
    // in the same breath as its approval); other commands do not apply yet.
    asio::awaitable<void> early_command(SessionCommand& command) {
        if (auto* audio = std::get_if<command::SetAudio>(&command)) {
            audio_enabled_ = audio->enabled;
        }
        co_return;
    }

    asio::awaitable<std::expected<Admission, SessionOutcome>> connect_and_handshake(
        asio::ip::udp::endpoint host) {
        using Result = std::expected<Admission, SessionOutcome>;
        SessionEvent connecting = event::Connecting{};
        co_await core_.emit(std::move(connecting));
        if (auto created = network_.create_endpoint(identity_); !created) {
            co_return Result(std::unexpect, failed(created.error()));
        }
        // The viewer only connects; nobody may open a connection to it.
        network_.endpoint().stop_accepting(std::nullopt);
        auto timeout = config_.handshake_timeout;
        network_.start_connect(host, invite_.host_fingerprint);
        auto connection = co_await core_.wait_for<inbox::ConnectionReady>(Clock::now() + timeout);
        if (!connection) {
            co_return Result(std::unexpect, connection.error());
        }
        network_.set_connection(*connection);
        // The host may open its screen stream in the same breath as its approval, before the
        // active phase has asked for screen streams; the connection keeps it until then.
        connection->take_stream_kind(static_cast<std::uint8_t>(StreamKind::Screen));

        auto control = co_await open_control_stream(*connection);
        if (!control) {
            co_return Result(std::unexpect, failed(control.error()));
        }
        // The sends below and the wait for the host's hello go through this channel, so it is
        // opened first.
        core_.control().open(std::move(*control));

        // Hello and the request go out together; the host answers both.
        SessionMessage hello =
            msg::Hello{msg::protocol_version, std::string(msg::version_text), config_.device_name,
                       hello_capabilities(config_.h264_enabled)};
        // This one value is both sent to the host and used later as the ceiling for what the host
        // grants.
        const auto requested =
            permission::effective(config_.requested_permissions, permission::all);
        SessionMessage request = msg::AccessRequest{requested, config_.password};
        // Hello goes first. The list holds pointers because the elements of an initializer list
        // are const, and messages stored in it directly could not be moved out.
        for (auto* message : {&hello, &request}) {
            if (auto sent = co_await core_.control().send(std::move(*message)); !sent) {
                co_return Result(std::unexpect, failed(sent.error()));
            }
        }

        auto host_hello = co_await core_.expect_hello(timeout);
        if (!host_hello) {
            co_return Result(std::unexpect, host_hello.error());
        }
        // Computed from the invite and this viewer's own identity; nothing the host says in its
        // hello enters it.
        auto sas = identity::short_authentication_string(
            invite_.host_fingerprint, identity_->fingerprint, invite_.session_id);
        SessionEvent awaiting = event::AwaitingHost{host_hello->device_name, sas};
        co_await core_.emit(std::move(awaiting));

        // Fixed once outside the loop, so ignored messages do not extend the wait. With an
        // approval timeout of 60 s and a handshake timeout of 10 s, it ends 70 s from here.
        auto deadline = Clock::now() + config_.approval_timeout + timeout;
        for (;;) {
            auto item = co_await core_.next_step(deadline);
            if (!item) {
                co_return Result(std::unexpect, item.error());
            }
            // A control stream that ends before the decision counts as a rejection, just like a
            // Bye.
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
                // The host's own reason is preferred; a refusal without one is reported as
                // ConnPeerRejected.
                co_return Result(
                    std::unexpect,
                    SessionOutcome(decision->reason.value_or(ErrorCode::ConnPeerRejected)));
            }
            // A host may grant more than was asked; what was not asked for stays off here.
            const auto granted = permission::effective(decision->permissions, requested);
            // If the host sends binary 0111 and 0011 remains as granted, the mask gives 0100: not
            // zero, so the surplus is logged. The session goes on with 0011.
            if ((decision->permissions & ~granted) != 0) {
                spdlog::warn("host granted permissions that were not requested; ignored "
                             "granted={} requested={}",
                             decision->permissions, requested);
            }
            // Carries the reduced permissions, the same ones returned in the Admission, so the
            // user interface and the features agree on what is allowed. It is emitted before run
            // creates the features.
            SessionEvent active =
                event::Active{host_hello->device_name, granted,
                              (host_hello->capabilities & msg::capability_text_input) != 0};
            co_await core_.emit(std::move(active));
            co_return Admission{host_hello->device_name, granted, host_hello->capabilities};
        }
    }

    SessionCore& core_;
    const SessionConfig& config_;
    SessionNetwork& network_;
    identity::IdentityPtr identity_;
    codes::InviteCode invite_;
    // Must stay declared after config_, since it is initialised through that reference and members
    // are initialised in the order of declaration.
    bool audio_enabled_;
};

}  // namespace

asio::awaitable<void> run_viewer_session(std::shared_ptr<SessionCore> core) {
    return run_session<ViewerSession>(std::move(core), "viewer");
}

}  // namespace varnik::session
