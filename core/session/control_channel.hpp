#pragma once

// The session's control stream: a reader task that turns its frames into inbox items, and the
// sending of control messages, of which the session loop is the only writer. All calls are made
// on the session's strand.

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
    ControlChannel(asio::any_io_executor strand, Inbox& inbox);
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Takes the control stream and starts reading it: each message arrives as inbox::Message,
    // the stream's end (or a malformed frame) as inbox::ControlEnded.
    void open(net::BidiStream stream);
    bool is_open() const { return stream_.has_value(); }

    // Encodes and sends one message; `Closed` when no control stream is open.
    asio::awaitable<std::expected<void, SessionError>> send(SessionMessage message);
    // Sends Bye, finishes the sending half, then waits for the peer's end of the stream for at
    // most one second. Nothing when no control stream is open.
    asio::awaitable<void> send_bye(std::optional<ErrorCode> reason);

    // Stops the reader and drops the stream.
    asio::awaitable<void> close();

  private:
    asio::awaitable<void> read();

    asio::any_io_executor strand_;
    Inbox& inbox_;
    std::optional<net::BidiStream> stream_;
    SideTask reader_;
};

}  // namespace varnik::session
