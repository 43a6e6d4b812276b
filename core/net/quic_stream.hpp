#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "net/net_error.hpp"

namespace varnik::net {

namespace detail {
struct StreamState;
class StreamQueue;
}  // namespace detail

template <class T>
using NetResult = std::expected<T, NetError>;

// Receive window of every stream: the most bytes a peer may send beyond what our reader consumed.
inline constexpr std::size_t kStreamReceiveWindow = 1'250'000;
// Receive window of the connection: the most bytes the peer may send, over all its streams, beyond
// what our readers consumed (or we discarded). It bounds what a peer can make us buffer; it is
// larger than a stream window so that streams waiting in a queue never starve those being read.
inline constexpr std::size_t kConnectionReceiveWindow = 4 * kStreamReceiveWindow;
// A peer's unidirectional stream that a reader took from its queue (screen, file data) starts
// with kStreamReceiveWindow and doubles its window, up to this, while the reader keeps taking
// half a window within two round trips, so a fast reader on a long path is not held to one window
// per round trip. The control and audio streams, and streams nobody reads, keep the initial window.
inline constexpr std::size_t kMaxStreamReceiveWindow = 8 * kStreamReceiveWindow;
// What the connection's receive window may grow by, beside kConnectionReceiveWindow, to cover
// grown stream windows: two streams at their largest at once.
inline constexpr std::size_t kMaxConnectionWindowGrowth =
    2 * (kMaxStreamReceiveWindow - kStreamReceiveWindow);
// The most bytes a connection keeps written but not yet acknowledged; writers wait beyond it.
inline constexpr std::size_t kSendWindow = 10'000'000;

// Record size limits of the receiving side.
inline constexpr std::size_t kScreenFrameLimit = 10'485'760;
inline constexpr std::size_t kAudioFrameLimit = 262'144;

// Application error code sent with STOP_SENDING / RESET_STREAM when a stream is abandoned.
inline constexpr std::uint64_t kStreamAbandoned = 0;

// The receiving half of a QUIC stream, owned by exactly one task. Bytes read give flow-control
// credit back to the sender; bytes not read hold it back, so a slow reader throttles the sender.
// Dropping it before the end of the stream asks the peer to stop sending. Every operation must be
// called on the strand of the endpoint the stream belongs to.
class RecvStream {
  public:
    RecvStream() = default;
    explicit RecvStream(std::shared_ptr<detail::StreamState> state);
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream();

    // At least one byte, or 0 at the end of the stream (or for an empty buffer). `Closed` when the
    // stream was reset or stopped or the connection ended with nothing left to read.
    asio::awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buffer);
    // As above; `Timeout` when nothing arrives before `deadline`.
    asio::awaitable<NetResult<std::size_t>> read_some(
        std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point deadline);
    // Fills the whole buffer; `Closed` on any failure, including an early end of the stream.
    asio::awaitable<NetResult<void>> read_exact(std::span<std::uint8_t> buffer);

    // Stops reading: the peer is asked to stop sending and later reads fail.
    void stop(std::uint64_t code = kStreamAbandoned);

    // Bytes received and not yet read; never more than the stream's receive window.
    std::size_t buffered() const;
    std::int64_t id() const;
    explicit operator bool() const { return state_ != nullptr; }

  private:
    friend class detail::StreamQueue;
    void release();

    std::shared_ptr<detail::StreamState> state_;
};

// A peer's unidirectional stream and the kind byte it started with (what the stream is for is
// the application's business).
struct IncomingStream {
    std::uint8_t kind = 0;
    RecvStream stream;
};

// The sending half of a QUIC stream, owned by exactly one task. Dropping it before finish()
// resets the stream.
class SendStream {
  public:
    SendStream() = default;
    explicit SendStream(std::shared_ptr<detail::StreamState> state);
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&& other) noexcept;
    ~SendStream();

    // Copies all bytes into the connection's send buffer, waiting while the connection holds
    // kSendWindow bytes not yet acknowledged. `Closed` when the stream or connection failed.
    asio::awaitable<NetResult<void>> write_all(ByteView data);
    // As write_all, but the buffer itself becomes the send buffer's, without a copy: for writers
    // of large records. It waits until the send window has room and then takes the whole buffer,
    // so the window is exceeded by at most this buffer's size.
    asio::awaitable<NetResult<void>> write_owned(Bytes data);
    // Copies all bytes into the send buffer at once, beyond the connection's send window if need
    // be: for a writer that must never wait (the session's control stream), which bounds what it
    // writes itself by unsent(). `Closed` when the stream or connection failed.
    NetResult<void> write_now(ByteView data);
    // Bytes written so far, and of those the bytes not yet handed to the network (held back by
    // the peer's flow control or by congestion control).
    std::uint64_t written() const;
    std::size_t unsent() const;
    // Ends the stream after everything written; completes once the peer acknowledged all of it.
    asio::awaitable<NetResult<void>> finish();
    // Abandons the stream; the peer's reader fails.
    void reset(std::uint64_t code = kStreamAbandoned);
    // Completes when the peer has stopped the stream, with its error code; `Closed` when the
    // stream ended any other way. A healthy stream keeps it waiting. (Seen on unidirectional
    // streams; on a bidirectional one only once its receiving half has ended too.)
    asio::awaitable<NetResult<std::uint64_t>> stopped();

    std::int64_t id() const;
    explicit operator bool() const { return state_ != nullptr; }

  private:
    void release();

    std::shared_ptr<detail::StreamState> state_;
};

struct BidiStream {
    SendStream send;
    RecvStream recv;
};

// A record: 4-byte big-endian length, then the bytes. Any transport failure is `Closed`; a record
// of 2^32 bytes or more is refused as "frame is too large: N bytes".
asio::awaitable<NetResult<void>> write_frame(SendStream& stream, ByteView payload);

// Reads one record. A length above `limit` ends the reading of the stream (it is stopped) and
// is reported as "frame is too large: N bytes"; an end of the stream, also between records, and
// any transport failure are `Closed`.
asio::awaitable<NetResult<Bytes>> read_frame(RecvStream& stream, std::size_t limit);

// Exactly 4 bytes, big-endian; any failure is `Closed`.
asio::awaitable<NetResult<std::uint32_t>> read_u32(RecvStream& stream);

}  // namespace varnik::net
