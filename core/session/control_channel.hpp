#pragma once

// The session's control stream: a reader task that turns its frames into inbox items, and the
// sending of control messages, of which the session loop is the only writer. All calls are made
// on the session's strand.

#include <chrono>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "net/quic_stream.hpp"
#include "session/inbox.hpp"
#include "session/messages.hpp"
#include "session/session_error.hpp"
#include "session/side_task.hpp"

namespace varnik::session {

class ControlChannel {
  public:
    // `stall_limit`: how long unsent control data may sit without moving before the peer is
    // given up (the transport's idle timeout).
    ControlChannel(asio::any_io_executor strand, Inbox& inbox,
                   std::chrono::milliseconds stall_limit);
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Takes the control stream and starts reading it: each message arrives as inbox::Message,
    // the stream's end (or a malformed frame) as inbox::ControlEnded.
    void open(net::BidiStream stream);
    bool is_open() const { return stream_.has_value(); }

    // Encodes and sends one message without waiting; `Closed` when no control stream is open. A
    // peer that leaves the stream unread ends the session as a lost connection (NetError Closed)
    // once its unsent data passes a limit or has not moved for the stall limit; answers to its
    // pings are not queued behind an unsent answer.
    asio::awaitable<std::expected<void, SessionError>> send(SessionMessage message);
    // Sends Bye, finishes the sending half, then waits for the peer's end of the stream for at
    // most one second. Nothing when no control stream is open.
    asio::awaitable<void> send_bye(std::optional<ErrorCode> reason);

    // Stops the reader and drops the stream.
    asio::awaitable<void> close();

  private:
    asio::awaitable<void> read();
    // Whether the stream still moves; `sent` is how much of it has gone out.
    bool moving(std::uint64_t sent);

    asio::any_io_executor strand_;
    Inbox& inbox_;
    std::chrono::milliseconds stall_limit_;
    std::optional<net::BidiStream> stream_;
    std::uint64_t last_pong_end_ = 0;    // stream offset after the last Pong written
    std::uint64_t progress_offset_ = 0;  // bytes sent when last seen to move
    Inbox::Clock::time_point progress_at_{};
    SideTask reader_;
};

}  // namespace varnik::session
