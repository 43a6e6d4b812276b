#pragma once

// What host and viewer sessions share: the session's strand, its inbox with the command
// forwarder, the update sink, the network part and the control channel, the steps both roles
// take (preparation, waiting within the handshake time, the peer's Hello) and the orderly end
// that releases everything.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <asio/strand.hpp>

#include "codes/codes.hpp"
#include "identity/identity.hpp"
#include "net/dns_packet.hpp"
#include "session/control_channel.hpp"
#include "session/inbox.hpp"
#include "session/session_config.hpp"
#include "session/session_error.hpp"
#include "session/session_network.hpp"
#include "session/session_types.hpp"
#include "session/side_task.hpp"

namespace varnik::session {

// The most of the peer's device name a session keeps, in bytes of UTF-8: a name of any real
// machine fits many times over (host names stop at 63 or 64 bytes), it is what the LAN
// announcement carries of a name, so both paths show the same name, and it keeps an approval
// request short enough that nothing can pose as the app's own words in it.
inline constexpr std::size_t max_peer_name_bytes = net::max_lan_device_name_bytes;

// How a session ended: normally with an optional reason code, or with an error.
using SessionOutcome = std::expected<std::optional<ErrorCode>, SessionError>;

inline SessionOutcome failed(SessionError error) {
    return SessionOutcome(std::unexpect, std::move(error));
}

// What the handshake hands to the active phase.
struct Admission {
    std::string peer_name;
    std::uint8_t permissions = 0;
    std::uint32_t peer_capabilities = 0;
};

// What both roles have once prepared: their identity and this device's candidates.
struct Prepared {
    identity::IdentityPtr identity;
    std::vector<net::Candidate> candidates;
};

class SessionCore {
  public:
    using Clock = std::chrono::steady_clock;

    SessionCore(asio::any_io_executor strand, SessionConfig config,
                std::shared_ptr<CommandChannel> commands, std::shared_ptr<EventChannel> events);

    const SessionConfig& config() const { return config_; }
    asio::any_io_executor strand() const { return strand_; }
    Inbox& inbox() { return inbox_; }
    SessionNetwork& network() { return network_; }
    ControlChannel& control() { return control_; }

    // Starts forwarding the user interface's commands into the inbox.
    void start_commands();

    // Delivers one update, waiting for room; carries on if nobody listens any more.
    asio::awaitable<void> emit(SessionEvent event);
    // The update channel itself, for tasks and threads of the session that deliver updates of
    // their own.
    const std::shared_ptr<EventChannel>& events() const { return events_; }

    // Loads the identity of `role`, opens the socket and gathers the candidates, then emits
    // NetworkInfo.
    asio::awaitable<std::expected<Prepared, SessionOutcome>> prepare(identity::Role role);

    // What the session does with a command that arrives before it is active (a host's late
    // answer code, say); without a handler such commands are dropped.
    using EarlyCommandHandler = std::function<asio::awaitable<void>(SessionCommand&)>;
    void on_early_command(EarlyCommandHandler handler) { early_command_ = std::move(handler); }

    // The next item other than a command before `deadline`: commands go to the early-command
    // handler, a close ends the session without a reason, the deadline with Timeout.
    asio::awaitable<std::expected<InboxItem, SessionOutcome>> next_step(Clock::time_point deadline);

    // The next item before `deadline` must be the result `Ready` (inbox::ConnectionReady or
    // inbox::StreamReady); its value, or how the session ends.
    template <typename Ready>
    asio::awaitable<std::expected<typename decltype(Ready::result)::value_type, SessionOutcome>>
    wait_for(Clock::time_point deadline);

    // The peer's `Hello` within `timeout`, its device name cut to `max_peer_name_bytes`; an
    // incompatible version is answered with Bye.
    asio::awaitable<std::expected<msg::Hello, SessionOutcome>> expect_hello(
        std::chrono::milliseconds timeout);

    // The session failed to find its peer without hearing anything from it: Closed then says so
    // beside CONN_NAT_TRAVERSAL_FAILED.
    void mark_peer_unheard() { peer_unheard_ = true; }

    // Releases everything the session owns, emits Closed for `outcome` and closes the command
    // queue. `role` names the session in the log.
    asio::awaitable<void> finish(SessionOutcome outcome, const char* role);

  private:
    asio::awaitable<void> forward_commands();

    asio::any_io_executor strand_;
    SessionConfig config_;
    std::shared_ptr<CommandChannel> commands_;
    std::shared_ptr<EventChannel> events_;
    Inbox inbox_;
    SessionNetwork network_;
    ControlChannel control_;
    EarlyCommandHandler early_command_;
    SideTask command_forwarder_;
    bool peer_unheard_ = false;
};

template <typename Ready>
asio::awaitable<std::expected<typename decltype(Ready::result)::value_type, SessionOutcome>>
SessionCore::wait_for(Clock::time_point deadline) {
    using Result = std::expected<typename decltype(Ready::result)::value_type, SessionOutcome>;
    auto item = co_await next_step(deadline);
    if (!item) {
        co_return Result(std::unexpect, std::move(item.error()));
    }
    auto* ready = std::get_if<Ready>(&*item);
    if (ready == nullptr) {
        co_return Result(std::unexpect, failed(SessionFailure::ProtocolViolation));
    }
    if (!ready->result) {
        co_return Result(std::unexpect, failed(ready->result.error()));
    }
    co_return std::move(*ready->result);
}

// The whole life of one session: commands flow, Preparing is the first update, the role's run()
// decides the outcome, and the end releases everything and emits Closed. `Role` is built on the
// core and has `asio::awaitable<SessionOutcome> run()`; `name` names it in the log.
template <typename Role>
asio::awaitable<void> run_session(std::shared_ptr<SessionCore> core, const char* name) {
    core->start_commands();
    SessionEvent preparing = event::Preparing{};
    co_await core->emit(std::move(preparing));
    Role session(*core);
    auto outcome = co_await session.run();
    co_await core->finish(std::move(outcome), name);
}

// True when the command asks the session to end.
bool is_close(const InboxItem& item);

// The session tasks; each emits Closed exactly once, last, and closes the command queue.
asio::awaitable<void> run_host_session(std::shared_ptr<SessionCore> core);
asio::awaitable<void> run_viewer_session(std::shared_ptr<SessionCore> core);

}  // namespace varnik::session
