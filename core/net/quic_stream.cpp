/*
 * Moves bytes between the tasks that hold stream handles and the stream state they share with the
 * connection. A write appends chunks to the state and tells the connection; a read takes from the
 * receive buffer and tells the connection how much was consumed. Waiting operations loop: they
 * test the state, sleep on a signal and test again. Streams the peer opened can wait in a bounded
 * queue until popped, and dropping a handle early stops or resets its stream. The record functions
 * at the end build length-prefixed messages on these reads and writes.
 */
#include "net/quic_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "net/quic_core.hpp"

namespace varnik::net {

namespace {

NetError closed() {
    return NetError{NetError::Kind::Closed, {}};
}

NetError too_large(std::uint64_t length) {
    return NetError{NetError::Kind::MalformedMessage,
                    "frame is too large: " + std::to_string(length) + " bytes"};
}

// Hands `data` to the stream's send buffer. Small writes share a chunk: each chunk costs its own
// allocation, which would dwarf messages of a few bytes. A chunk only grows within the capacity
// it was made with, so what QUIC already points into never moves.
void append_send(detail::StreamState& state, ByteView data) {
    constexpr std::size_t kSmall = 4 * 1024;
    constexpr std::size_t kShared = 16 * 1024;
    auto& chunks = state.send_chunks;
    // Only spare capacity counts here: a 16,384-byte chunk holding 16,000 bytes still takes a
    // 300-byte write, but a 500-byte one starts a new chunk.
    if (data.size() <= kSmall && !chunks.empty() &&
        chunks.back().capacity() - chunks.back().size() >= data.size()) {
        if (state.cursor_chunk == chunks.size()) {
            // Everything was handed to QUIC: the send position moves back to the new end of the
            // last chunk, where the new bytes start.
            state.cursor_chunk = chunks.size() - 1;
            // The size must be read before the insert below. Read afterwards it would include the
            // new bytes, and the send position would skip them.
            state.cursor_pos = chunks.back().size();
        }
        chunks.back().insert(chunks.back().end(), data.begin(), data.end());
    } else if (data.size() <= kSmall) {
        Bytes chunk;
        // Reserving first gives later small writes room to join this chunk; assign() keeps that
        // capacity.
        chunk.reserve(kShared);
        chunk.assign(data.begin(), data.end());
        chunks.push_back(std::move(chunk));
    } else {
        chunks.emplace_back(data.begin(), data.end());
    }
    // The bytes are in place and counted before the connection is told of them, so it finds the
    // state complete if it acts on the call at once.
    state.send_end += data.size();
    state.conn->stream_written(state, data.size());
}

// Takes `data` over as a chunk of its own.
void append_send_owned(detail::StreamState& state, Bytes data) {
    // Taken before the move, which leaves `data` without its size.
    const std::size_t size = data.size();
    state.send_chunks.push_back(std::move(data));
    state.send_end += size;
    state.conn->stream_written(state, size);
}

// Keeps the connection alive while an operation waits on its signals.
std::shared_ptr<detail::ConnectionCore> hold(const detail::StreamState& state) {
    // Holding the connection does not keep `state.conn` set, so the waiting loops test that
    // pointer again after each wake-up.
    return state.conn != nullptr ? state.conn->shared_from_this() : nullptr;
}

}  // namespace

namespace detail {

// Bit 0 of a stream ID is set for server-initiated streams.
StreamState::StreamState(std::int64_t id, ConnectionCore* conn,
                         const asio::any_io_executor& executor)
    : id(id),
      local(((id & 0x1) != 0) == (conn->side() == tls::Side::Server)),
      conn(conn),
      readable(executor),
      send_changed(executor) {}

// Unread bytes are the `recv_buffered` bytes from `recv_head` on; those before it were already
// taken. With capacity 100, 90 bytes stored and 60 of them taken, adding 20 first erases the 60,
// and the remaining 30 plus 20 fit without growing.
void StreamState::append_received(ByteView data) {
    // Taken bytes are moved out of the way before the buffer would have to grow, so it never
    // holds much more than the receive window.
    if (recv_head > 0 && recv_data.size() + data.size() > recv_data.capacity()) {
        recv_data.erase(recv_data.begin(),
                        recv_data.begin() + static_cast<std::ptrdiff_t>(recv_head));
        recv_head = 0;
    }
    const std::size_t needed = recv_data.size() + data.size();
    if (needed > recv_data.capacity()) {
        // Capacity doubles but stops at the window, unless the data itself needs more. With a
        // window of 1,250,000, a capacity of 1,000,000 and 1,100,000 needed, it reserves 1,250,000
        // and not 2,000,000.
        recv_data.reserve(std::max(needed, std::min(2 * recv_data.capacity(), recv_window)));
    }
    recv_data.insert(recv_data.end(), data.begin(), data.end());
    recv_buffered += data.size();
}

// Takes bytes by advancing `recv_head`, without shifting the rest. It gives the peer no credit;
// the caller reports the count to the connection.
std::size_t StreamState::take_received(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(buffer.size(), recv_buffered);
    std::memcpy(buffer.data(), recv_data.data() + recv_head, n);
    recv_head += n;
    recv_buffered -= n;
    if (recv_buffered == 0) {
        // The buffer stays for the next bytes: freeing it whenever a reader keeps up made every
        // batch of packets grow a new one by doubling, copying and faulting in fresh pages. Up to
        // one initial window, which the peer may fill at any time anyway; a larger buffer of a
        // grown window is given back. (The slack covers the packet that overran a full window.)
        constexpr std::size_t kKeep = kStreamReceiveWindow + 64 * 1024;
        // The limit is 1,250,000 + 65,536 = 1,315,536 bytes. Swapping with an empty buffer gives
        // the memory back, whereas clear() keeps the capacity.
        if (recv_data.capacity() > kKeep) {
            Bytes().swap(recv_data);
        } else {
            recv_data.clear();
        }
        recv_head = 0;
    }
    return n;
}

// Discards everything unread, frees the memory and returns the count, so that the caller can still
// account for bytes no reader will take.
std::size_t StreamState::drop_received() {
    const std::size_t n = recv_buffered;
    Bytes().swap(recv_data);
    recv_head = 0;
    recv_buffered = 0;
    return n;
}

void StreamQueue::push(RecvStream stream, std::uint8_t kind) {
    StreamState& state = *stream.state_;
    state.kind = kind;
    // Reaching `max_bytes_` exactly is still accepted; one byte more is refused. A refused stream
    // never gets its `queue` pointer set.
    if (closed_ || items_.size() >= max_streams_ ||
        held_bytes_ + state.recv_buffered > max_bytes_) {
        return;  // `stream` is dropped here, which stops it
    }
    // Set only while the stream waits here: pop(), close() and drop() each clear it when the
    // stream leaves.
    state.queue = this;
    held_bytes_ += state.recv_buffered;
    items_.push_back(std::move(stream));
    changed_.notify();
}

// Returns none only after close(). The wait sits in a loop because a wake-up does not promise that
// a stream is still there.
asio::awaitable<std::optional<IncomingStream>> StreamQueue::pop() {
    while (!closed_ && items_.empty()) {
        co_await changed_.wait();
    }
    if (items_.empty()) {
        co_return std::nullopt;
    }
    RecvStream stream(std::move(items_.front()));
    items_.pop_front();
    // The stream's bytes leave the queue's total before any reader can take some, so the amount
    // subtracted matches what was counted.
    shrank(stream.state_->recv_buffered);
    stream.state_->queue = nullptr;
    // From now on a reader takes its bytes: its window may grow with the pace it reads at.
    stream.state_->recv_window_grows = true;
    const std::uint8_t kind = stream.state_->kind;
    co_return IncomingStream{kind, std::move(stream)};
}

void StreamQueue::close() {
    closed_ = true;
    std::deque<RecvStream> dropped;
    // The streams move to a local container, whose destructor stops them at the end of the
    // function. By then the queue is empty, its total is zero and no state points back to it, so
    // calls made while stopping them find it consistent.
    dropped.swap(items_);
    for (auto& stream : dropped) {
        stream.state_->queue = nullptr;
    }
    held_bytes_ = 0;
    changed_.notify();
}

// The bytes are counted even when the answer is false. With a limit of 1,000 and 900 held, 200
// more makes 1,100 and returns false; drop() then subtracts all that the offending stream has
// buffered.
bool StreamQueue::grew(std::size_t bytes) {
    held_bytes_ += bytes;
    return held_bytes_ <= max_bytes_;
}

// An ID that is not waiting here is ignored.
void StreamQueue::drop(std::int64_t id) {
    const auto it = std::find_if(items_.begin(), items_.end(),
                                 [id](const RecvStream& s) { return s.id() == id; });
    if (it == items_.end()) {
        return;
    }
    // Moved out before the erase, so that the stream is stopped only after the queue and its total
    // are up to date.
    RecvStream stream = std::move(*it);
    items_.erase(it);
    shrank(stream.state_->recv_buffered);
    stream.state_->queue = nullptr;
    // `stream` is dropped here, which stops it.
}

}  // namespace detail

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {
    // `state` must not be null. The mark is cleared again in release().
    state_->recv_owned = true;
}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        // The stream held so far is let go first, which stops it if it was not read to its end.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

RecvStream::~RecvStream() {
    release();
}

void RecvStream::release() {
    if (!state_) {
        return;
    }
    // Emptying the handle first makes a second release do nothing, and the local pointer keeps the
    // state alive until the connection has been told.
    auto state = std::move(state_);
    // An end that has arrived is not enough: with 10 bytes still unread the stream is stopped all
    // the same.
    const bool complete = state->recv_fin && state->recv_buffered == 0;
    if (!complete && !state->recv_failed && state->conn != nullptr) {
        state->conn->stream_stop(*state, kStreamAbandoned);
    }
    state->recv_owned = false;
    if (state->conn != nullptr) {
        state->conn->stream_handle_released(*state);
    }
}

asio::awaitable<NetResult<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
    return read_some(buffer, std::chrono::steady_clock::time_point::max());
}

asio::awaitable<NetResult<std::size_t>> RecvStream::read_some(
    std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point deadline) {
    // The copy keeps the state alive across the waits, even if the handle is moved from or
    // destroyed meanwhile.
    auto state = state_;
    if (!state) {
        co_return std::unexpected(closed());
    }
    const auto keep = hold(*state);
    for (;;) {
        if (buffer.empty()) {
            co_return 0;
        }
        // The order of the tests matters. Buffered bytes are delivered first, even after a failure
        // or past the deadline; then comes the end of the stream, then failure, and the timeout
        // last.
        if (state->recv_buffered > 0) {
            const std::size_t copied = state->take_received(buffer);
            if (state->conn != nullptr) {
                state->conn->stream_consumed(*state, copied);
            }
            co_return copied;
        }
        if (state->recv_fin) {
            co_return 0;
        }
        if (state->recv_failed || state->conn == nullptr) {
            co_return std::unexpected(closed());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(NetError{NetError::Kind::Timeout, {}});
        }
        (void)co_await state->readable.wait_until(deadline);
    }
}

asio::awaitable<NetResult<void>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto n = co_await read_some(buffer);
        // The buffer is not empty here, so 0 can only mean the end of the stream. Bytes read
        // before that are consumed: asking for 4 when 3 remain fails and uses up the 3.
        if (!n || *n == 0) {
            co_return std::unexpected(closed());
        }
        buffer = buffer.subspan(*n);
    }
    co_return NetResult<void>{};
}

void RecvStream::stop(std::uint64_t code) {
    if (state_ && !state_->recv_failed && state_->conn != nullptr) {
        state_->conn->stream_stop(*state_, code);
    }
}

std::size_t RecvStream::buffered() const {
    return state_ ? state_->recv_buffered : 0;
}

std::int64_t RecvStream::id() const {
    return state_ ? state_->id : -1;
}

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {
    state_->send_owned = true;
}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SendStream::~SendStream() {
    release();
}

void SendStream::release() {
    if (!state_) {
        return;
    }
    auto state = std::move(state_);
    // A finished stream keeps delivering what it holds; an unfinished one is abandoned.
    if (!state->fin_requested && !state->send_failed && state->conn != nullptr) {
        state->conn->stream_reset(*state, kStreamAbandoned);
    }
    state->send_owned = false;
    if (state->conn != nullptr) {
        state->conn->stream_handle_released(*state);
    }
}

// `data` is only a view, so its bytes must stay valid until the operation completes. On failure,
// pieces already appended stay counted in written().
asio::awaitable<NetResult<void>> SendStream::write_all(ByteView data) {
    auto state = state_;
    if (!state || state->fin_requested) {
        co_return std::unexpected(closed());
    }
    const auto keep = hold(*state);
    // Large writes are split so that one writer cannot take the whole send window in one piece.
    constexpr std::size_t kChunk = 256 * 1024;
    while (!data.empty()) {
        if (state->send_failed || state->conn == nullptr) {
            co_return std::unexpected(closed());
        }
        const std::size_t room = state->conn->send_room();
        if (room == 0) {
            co_await state->conn->send_space().wait();
            continue;
        }
        // With 300,000 bytes of room and 1,000,000 to write, the first piece is 262,144 bytes. If
        // nothing is acknowledged meanwhile, the next is the remaining 37,856, and then the writer
        // waits.
        const std::size_t n = std::min({room, data.size(), kChunk});
        append_send(*state, data.first(n));
        data = data.subspan(n);
    }
    co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> SendStream::write_owned(Bytes data) {
    auto state = state_;
    if (!state || state->fin_requested) {
        co_return std::unexpected(closed());
    }
    const auto keep = hold(*state);
    for (;;) {
        if (state->send_failed || state->conn == nullptr) {
            co_return std::unexpected(closed());
        }
        // One free byte is enough for a buffer of any size. Nothing suspends between this test and
        // the append, so no other writer on the strand can take the room first.
        if (state->conn->send_room() > 0) {
            break;
        }
        co_await state->conn->send_space().wait();
    }
    if (!data.empty()) {
        append_send_owned(*state, std::move(data));
    }
    co_return NetResult<void>{};
}

NetResult<void> SendStream::write_now(ByteView data) {
    if (!state_ || state_->fin_requested || state_->send_failed || state_->conn == nullptr) {
        return std::unexpected(closed());
    }
    if (!data.empty()) {
        append_send(*state_, data);
    }
    return {};
}

std::uint64_t SendStream::written() const {
    return state_ ? state_->send_end : 0;
}

std::size_t SendStream::unsent() const {
    return state_ ? state_->unsent() : 0;
}

asio::awaitable<NetResult<void>> SendStream::finish() {
    auto state = state_;
    if (!state) {
        co_return std::unexpected(closed());
    }
    const auto keep = hold(*state);
    if (!state->fin_requested && !state->send_failed && state->conn != nullptr) {
        state->conn->stream_finish(*state);
    }
    // Acknowledgement is tested before failure, so a stream delivered in full reports success even
    // if the connection has ended since.
    while (!state->fin_acked) {
        if (state->send_failed || state->conn == nullptr) {
            co_return std::unexpected(closed());
        }
        co_await state->send_changed.wait();
    }
    co_return NetResult<void>{};
}

void SendStream::reset(std::uint64_t code) {
    // Still works after finish() until the peer has acknowledged everything; from then on there is
    // nothing left to abandon.
    if (state_ && !state_->send_failed && !state_->fin_acked && state_->conn != nullptr) {
        state_->conn->stream_reset(*state_, code);
    }
}

asio::awaitable<NetResult<std::uint64_t>> SendStream::stopped() {
    auto state = state_;
    if (!state) {
        co_return std::unexpected(closed());
    }
    const auto keep = hold(*state);
    for (;;) {
        // Looked at before the failure flags, so the peer's code is reported even when the stream
        // is also marked failed.
        if (state->stop_code) {
            co_return *state->stop_code;
        }
        if (state->send_failed || state->fin_acked || state->conn == nullptr) {
            co_return std::unexpected(closed());
        }
        co_await state->send_changed.wait();
    }
}

std::int64_t SendStream::id() const {
    return state_ ? state_->id : -1;
}

// ---- records ----

asio::awaitable<NetResult<void>> write_frame(SendStream& stream, ByteView payload) {
    // Tested before the narrowing below, which would otherwise cut the length and leave the prefix
    // disagreeing with the payload.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        co_return std::unexpected(too_large(payload.size()));
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    // The highest byte goes first: a payload of 1,000 bytes (0x3E8) gets the prefix 00 00 03 E8.
    // An empty payload sends the prefix alone.
    const std::array<std::uint8_t, 4> prefix{
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    if (auto r = co_await stream.write_all(prefix); !r) {
        co_return r;
    }
    co_return co_await stream.write_all(payload);
}

asio::awaitable<NetResult<std::uint32_t>> read_u32(RecvStream& stream) {
    std::array<std::uint8_t, 4> bytes{};
    if (auto r = co_await stream.read_exact(bytes); !r) {
        co_return std::unexpected(r.error());
    }
    // Each byte is widened before its shift; otherwise a first byte of 0x80 or more would reach
    // the sign bit of an int.
    co_return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
        (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

asio::awaitable<NetResult<Bytes>> read_frame(RecvStream& stream, std::size_t limit) {
    auto length = co_await read_u32(stream);
    if (!length) {
        co_return std::unexpected(length.error());
    }
    // The peer chose this length, so it is tested before any memory is reserved for it. With a
    // limit of 262,144, exactly that many bytes pass and 262,145 are refused. The refused payload
    // stays unread, so no later record could be found in the stream.
    if (*length > limit) {
        stream.stop();
        co_return std::unexpected(too_large(*length));
    }
    // A length of 0 gives an empty payload, and read_exact() then succeeds without waiting.
    Bytes payload(*length, 0);
    if (auto r = co_await stream.read_exact(payload); !r) {
        co_return std::unexpected(r.error());
    }
    co_return payload;
}

}  // namespace varnik::net
