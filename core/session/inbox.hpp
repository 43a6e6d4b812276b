#pragma once

// The one queue a session loop waits on: commands from the user interface, control messages from
// the reader task, results of side tasks and deadlines all arrive here in order, so that
// "whichever comes first" never races a cancellation against a completed receive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "net/quic_endpoint.hpp"
#include "session/messages.hpp"
#include "session/session_error.hpp"
#include "session/session_types.hpp"

namespace varnik::session {

namespace inbox {
// The user interface's command queue has closed.
struct CommandsClosed {};
// A control message from the peer.
struct Message {
    SessionMessage message;
};
// The control stream has ended: the peer finished it (no error) or it failed.
struct ControlEnded {
    std::optional<SessionError> error;
};
struct PunchFinished {
    std::expected<asio::ip::udp::endpoint, net::NetError> result;
};
struct ConnectionReady {
    net::NetResult<net::QuicConnection> result;
};
struct StreamReady {
    net::NetResult<net::BidiStream> result;
};
// A deadline set by Inbox::next; stale ones are skipped by generation.
struct Deadline {
    std::uint64_t generation = 0;
};
// A side task of a feature asks the session loop, the control stream's only writer, to send
// this message.
struct Outgoing {
    SessionMessage message;
};
// A side task of a feature has failed in a way that ends the session.
struct FeatureFailed {
    SessionError error;
};
// The peer has opened a unidirectional stream of a kind this side takes.
struct StreamOpened {
    net::IncomingStream stream;
};
}  // namespace inbox

using InboxItem =
    std::variant<SessionCommand, inbox::CommandsClosed, inbox::Message, inbox::ControlEnded,
                 inbox::PunchFinished, inbox::ConnectionReady, inbox::StreamReady, inbox::Deadline,
                 inbox::Outgoing, inbox::FeatureFailed, inbox::StreamOpened>;

using InboxChannel = asio::experimental::concurrent_channel<void(asio::error_code, InboxItem)>;

// Delivers `item` into the inbox, waiting for room. False once the inbox is closed.
asio::awaitable<bool> deliver(const std::shared_ptr<InboxChannel>& channel, InboxItem item);

class Inbox {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t capacity = 64;

    explicit Inbox(asio::any_io_executor strand);
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // The channel side tasks deliver into (waiting for room).
    const std::shared_ptr<InboxChannel>& channel() const { return channel_; }

    // The next item, or nothing once `deadline` has passed (or the inbox was closed).
    asio::awaitable<std::optional<InboxItem>> next(std::optional<Clock::time_point> deadline);

    void close();

  private:
    std::shared_ptr<InboxChannel> channel_;
    asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
};

}  // namespace varnik::session
