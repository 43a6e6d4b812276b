#pragma once

// The active phase of a session, the same for both roles: one loop over the inbox that handles
// the local close, the peer's Bye, the end of the control stream, chat and ping itself and offers
// every other message, command and incoming stream to the features of the role (screen, input,
// clipboard, files, sound). Each feature owns its side tasks and threads and ends with the phase.

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "session/messages.hpp"
#include "session/peer_rate.hpp"
#include "session/session_core.hpp"
#include "session/session_error.hpp"
#include "session/session_types.hpp"
#include "session/side_task.hpp"
#include "session/streams.hpp"

namespace varnik::session {

// True when the feature took the item; an error ends the session with it.
using Claimed = std::expected<bool, SessionError>;

class Feature {
  public:
    virtual ~Feature() = default;

    // The session has become active; called once, before anything is offered.
    virtual asio::awaitable<std::expected<void, SessionError>> start() {
        co_return std::expected<void, SessionError>{};
    }
    // A control message the phase does not handle itself.
    virtual asio::awaitable<Claimed> on_message(SessionMessage& message) {
        (void)message;
        co_return false;
    }
    // A command of the user interface other than chat and close.
    virtual asio::awaitable<Claimed> on_command(SessionCommand& command) {
        (void)command;
        co_return false;
    }
    // The kinds of the peer's unidirectional streams the feature takes; the connection refuses
    // every kind that no feature names.
    virtual std::span<const StreamKind> stream_kinds() const { return {}; }
    // A stream the peer opened, of a kind the feature named.
    virtual asio::awaitable<Claimed> on_stream(net::IncomingStream& stream) {
        (void)stream;
        co_return false;
    }
    // Ends every side task and thread of the feature. Called exactly once, however the phase
    // ends (also when start() was not reached or failed).
    virtual asio::awaitable<void> stop() { co_return; }
};

class ActivePhase {
  public:
    explicit ActivePhase(SessionCore& core) : core_(core) {}

    // Features are offered each item in the order they were added; the first to take it wins.
    void add(std::unique_ptr<Feature> feature) { features_.push_back(std::move(feature)); }

    // Runs until the session ends. Every feature is stopped before this returns; on a local
    // close before Bye goes out, so that nothing of the features still sends afterwards.
    asio::awaitable<SessionOutcome> run();

  private:
    // How the session ends because of `item`; nothing while it goes on.
    asio::awaitable<std::optional<SessionOutcome>> handle(InboxItem& item);
    asio::awaitable<std::optional<SessionOutcome>> on_message(SessionMessage& message);
    asio::awaitable<std::optional<SessionOutcome>> on_command(SessionCommand& command);
    asio::awaitable<std::optional<SessionOutcome>> on_stream(net::IncomingStream& stream);
    // Has the connection take the stream kinds the features name and starts passing such streams
    // into the inbox.
    void take_streams();
    asio::awaitable<std::optional<SessionOutcome>> sent(SessionMessage message);
    // Offers `item` to each feature in turn through `handler`: whether one took it, or the
    // error of the one that failed.
    template <typename Item>
    asio::awaitable<Claimed> offer(Item& item, asio::awaitable<Claimed> (Feature::*handler)(Item&));
    asio::awaitable<void> stop_features();

    SessionCore& core_;
    std::vector<std::unique_ptr<Feature>> features_;
    SideTask stream_acceptor_;
    // The peer's chat lines beyond this rate are dropped before they reach the user.
    PeerRateGuard chat_rate_{chat_rate_limit, "dropping chat from the peer: too many lines"};
};

}  // namespace varnik::session
