// The stream table of a connection: what QUIC delivers and acknowledges per stream, the
// operations behind the stream handles, the sorting of incoming unidirectional streams, and the
// connection handle.

#include <algorithm>

#include <asio/post.hpp>

#include "common/log.hpp"
#include "net/quic_core.hpp"
#include "net/quic_spawn.hpp"
#include "net/udp_socket.hpp"

namespace varnik::net {

namespace detail {

namespace {

NetError closed_error() {
    return NetError{NetError::Kind::Closed, {}};
}

}  // namespace

int ConnectionCore::on_recv_stream_data(std::uint32_t flags, std::int64_t id, ByteView data) {
    const auto stream = find_stream(id);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (!stream || stream->recv_failed) {
        // Nobody will read it: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, data.size());
        ngtcp2_conn_extend_max_offset(conn_.get(), data.size());
        if (stream && fin) {
            peer_half_over(*stream);
        }
        return 0;
    }
    if (!data.empty() && !stream->recv_started) {
        stream->recv_started = true;
        if (!stream->local && !stream->is_bidi() && !accepts_kind(data[0])) {
            // A kind this side does not take now: stopped before anything of it is kept.
            spdlog::debug("incoming stream refused kind={} id={}", data[0], id);
            ngtcp2_conn_extend_max_offset(conn_.get(), data.size());
            refuse_stream(*stream);
            if (fin) {
                peer_half_over(*stream);
            }
            return 0;
        }
    }
    if (!data.empty()) {
        stream->append_received(data);
        if (stream->queue != nullptr && !stream->queue->grew(data.size())) {
            // Waiting streams together hold too much: this one goes. (Not from inside the
            // callback: dropping it stops it, which reaches back into the stream table.)
            spdlog::debug("queued stream dropped: queue holds too many bytes id={}", id);
            asio::post(executor_, [self = shared_from_this(), queue = stream->queue, id] {
                if (!self->ended_for_app()) {
                    queue->drop(id);
                }
            });
        }
    }
    stream->recv_fin = stream->recv_fin || fin;
    stream->readable.notify();
    if (fin) {
        peer_half_over(*stream);
    }
    return 0;
}

void ConnectionCore::peer_half_over(StreamState& stream) {
    stream.recv_ended = true;
    maybe_forget(stream);
}

int ConnectionCore::on_acked_stream_data(std::int64_t id, std::uint64_t offset,
                                         std::uint64_t length) {
    const auto stream = find_stream(id);
    if (!stream) {
        return 0;
    }
    StreamState& s = *stream;
    s.send_acked = offset + length;
    bool freed = false;
    while (!s.send_chunks.empty() && s.send_base + s.send_chunks.front().size() <= s.send_acked) {
        const std::size_t size = s.send_chunks.front().size();
        s.send_base += size;
        s.send_chunks.pop_front();
        // Acknowledged bytes were sent, so the cursor is past this chunk.
        s.cursor_chunk = s.cursor_chunk > 0 ? s.cursor_chunk - 1 : 0;
        const std::size_t counted = std::min(size, s.budgeted);
        s.budgeted -= counted;
        send_buffered_ -= counted;
        freed = freed || counted > 0;
    }
    if (s.fin_sent && s.send_acked == s.send_end) {
        s.fin_acked = true;
    }
    s.send_changed.notify();
    if (freed) {
        send_space_.notify();
    }
    return 0;
}

int ConnectionCore::on_stream_open(std::int64_t id) {
    const auto stream = add_stream(id);
    if (stream->is_bidi()) {
        // The host takes one bidirectional stream from the viewer: the control stream, the
        // connection's first (ID 0, whichever frame makes it known). The viewer takes the host's
        // audio streams one at a time. Any other is refused at once.
        const bool wanted = side_ == tls::Side::Server ? id == 0 : incoming_bidi_.empty();
        if (!wanted) {
            spdlog::debug("incoming bidirectional stream refused id={}", id);
            refuse_stream(*stream);
            return 0;
        }
        incoming_bidi_.push_back(BidiStream{SendStream(stream), RecvStream(stream)});
        incoming_changed_.notify();
    } else {
        spawn(executor_, classify(shared_from_this(), RecvStream(stream)));
    }
    return 0;
}

int ConnectionCore::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    const auto stream = find_stream(id);
    if (!stream) {
        return 0;
    }
    StreamState& s = *stream;
    s.quic_closed = true;
    if (s.can_send() && !s.fin_acked && !s.send_failed) {
        // Closed with our data unfinished: the peer stopped the stream.
        s.send_failed = true;
        s.stop_code =
            (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 ? code : kStreamAbandoned;
    }
    if (s.can_receive() && !s.recv_fin) {
        s.recv_failed = true;
    }
    // QUIC no longer refers to the bytes we sent.
    release_budget(s);
    s.send_chunks.clear();
    s.readable.notify();
    s.send_changed.notify();
    maybe_forget(s);
    return 0;
}

int ConnectionCore::on_stream_reset(std::int64_t id) {
    if (const auto stream = find_stream(id)) {
        stream->recv_failed = true;
        discard_received(*stream);
        stream->readable.notify();
        peer_half_over(*stream);
    }
    return 0;
}

int ConnectionCore::on_extend_max_stream_data(std::int64_t) {
    schedule_flush();
    return 0;
}

int ConnectionCore::on_extend_max_local_streams() {
    streams_available_.notify();
    return 0;
}

// ---- streams ----

std::size_t ConnectionCore::receive_memory() const {
    std::size_t total = 0;
    for (const auto& [id, stream] : streams_) {
        total += stream->recv_data.capacity();
    }
    return total;
}

std::shared_ptr<StreamState> ConnectionCore::find_stream(std::int64_t id) const {
    const auto it = streams_.find(id);
    return it != streams_.end() ? it->second : nullptr;
}

std::shared_ptr<StreamState> ConnectionCore::add_stream(std::int64_t id) {
    auto stream = std::make_shared<StreamState>(id, this, executor_);
    // A peer's stream is known to it already; ours is announced by its first frame.
    stream->announced = !stream->local;
    streams_.emplace(id, stream);
    return stream;
}

void ConnectionCore::maybe_forget(StreamState& stream) {
    if (!stream.quic_done() || stream.recv_owned || stream.send_owned) {
        return;
    }
    if (!stream.local && conn_) {
        // The peer may open another stream in its place.
        if (stream.is_bidi()) {
            ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
        }
        schedule_flush();
    }
    // The connection keeps the credit its grown window had; the next stream that grows uses it.
    growth_in_use_ -= std::min(growth_in_use_, stream.recv_window - kStreamReceiveWindow);
    stream.recv_window = kStreamReceiveWindow;
    streams_.erase(stream.id);
}

void ConnectionCore::release_budget(StreamState& stream) {
    if (stream.budgeted > 0) {
        send_buffered_ -= stream.budgeted;
        stream.budgeted = 0;
        send_space_.notify();
    }
}

asio::awaitable<NetResult<std::shared_ptr<StreamState>>> ConnectionCore::open_stream(bool bidi) {
    const auto self = shared_from_this();
    for (;;) {
        if (ended_for_app() || !conn_) {
            co_return std::unexpected(closed_error());
        }
        std::int64_t id = -1;
        const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr)
                            : ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr);
        if (rv == 0) {
            auto stream = add_stream(id);
            enqueue(*stream);
            schedule_flush();
            co_return stream;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            co_return std::unexpected(closed_error());
        }
        co_await streams_available_.wait();
    }
}

asio::awaitable<NetResult<BidiStream>> ConnectionCore::accept_bidi() {
    const auto self = shared_from_this();
    for (;;) {
        if (!incoming_bidi_.empty()) {
            BidiStream stream = std::move(incoming_bidi_.front());
            incoming_bidi_.pop_front();
            co_return stream;
        }
        if (ended_for_app()) {
            co_return std::unexpected(closed_error());
        }
        co_await incoming_changed_.wait();
    }
}

void ConnectionCore::stream_consumed(StreamState& stream, std::size_t bytes) {
    if (!conn_ || bytes == 0) {
        return;
    }
    // Credit goes back only now, as the reader takes the bytes.
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream.id, bytes);
    ngtcp2_conn_extend_max_offset(conn_.get(), bytes);
    if (stream.recv_window_grows) {
        grow_window(stream, bytes);
    }
    schedule_flush();
}

void ConnectionCore::grow_window(StreamState& stream, std::size_t consumed) {
    stream.credit_since_update += consumed;
    if (2 * stream.credit_since_update < stream.recv_window) {
        return;
    }
    // Half a window given back: the peer's credit is renewed now. If the previous renewal was
    // less than two round trips ago, the peer is held back by the window rather than by the path.
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
    const auto now = Clock::now();
    const bool quick = stream.window_updated != Clock::time_point{} &&
                       now - stream.window_updated < 2 * std::chrono::nanoseconds(stat.smoothed_rtt);
    stream.window_updated = now;
    stream.credit_since_update = 0;
    if (!quick || stream.recv_window >= kMaxStreamReceiveWindow) {
        return;
    }
    const std::size_t delta =
        std::min(stream.recv_window, kMaxStreamReceiveWindow - stream.recv_window);
    // The connection's window must cover the larger stream window: first from what streams that
    // have ended grew it by, then by growing it further within its limit.
    const std::size_t spare = connection_growth_ - growth_in_use_;
    if (delta > spare) {
        const std::size_t more = delta - spare;
        if (connection_growth_ + more > kMaxConnectionWindowGrowth) {
            return;
        }
        ngtcp2_conn_extend_max_offset(conn_.get(), more);
        connection_growth_ += more;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream.id, delta);
    stream.recv_window += delta;
    growth_in_use_ += delta;
    spdlog::trace("stream receive window grown id={} window={}", stream.id, stream.recv_window);
}

void ConnectionCore::stream_written(StreamState& stream, std::size_t bytes) {
    stream.budgeted += bytes;
    send_buffered_ += bytes;
    enqueue(stream);
    schedule_flush();
}

void ConnectionCore::stream_finish(StreamState& stream) {
    stream.fin_requested = true;
    enqueue(stream);
    schedule_flush();
}

void ConnectionCore::discard_received(StreamState& stream) {
    const std::size_t dropped = stream.drop_received();
    if (stream.queue != nullptr) {
        stream.queue->shrank(dropped);
    }
    // QUIC gives back the credit of bytes it never handed to us; these it did.
    if (conn_ && dropped > 0) {
        ngtcp2_conn_extend_max_offset(conn_.get(), dropped);
    }
}

void ConnectionCore::refuse_stream(StreamState& stream) {
    stream.recv_failed = true;
    discard_received(stream);
    stream.readable.notify();
    if (stream.can_send()) {
        stream.send_failed = true;
        stream.send_changed.notify();
    }
    // STOP_SENDING, and RESET_STREAM where we could send; not from inside the callback that
    // brought the stream (QUIC may be in the middle of creating it for a frame of its own).
    // Meanwhile what arrives is discarded as it comes.
    asio::post(executor_, [self = shared_from_this(), id = stream.id] {
        const auto refused = self->find_stream(id);
        if (self->conn_ && refused && !refused->quic_closed) {
            ngtcp2_conn_shutdown_stream(self->conn_.get(), id, kStreamAbandoned);
            self->schedule_flush();
        }
    });
}

void ConnectionCore::stream_stop(StreamState& stream, std::uint64_t code) {
    stream.recv_failed = true;
    discard_received(stream);
    stream.readable.notify();
    if (conn_ && !stream.quic_closed) {
        ngtcp2_conn_shutdown_stream_read(conn_.get(), stream.id, code);
        schedule_flush();
    }
}

void ConnectionCore::stream_reset(StreamState& stream, std::uint64_t code) {
    stream.send_failed = true;
    release_budget(stream);
    stream.send_changed.notify();
    if (conn_ && !stream.quic_closed) {
        ngtcp2_conn_shutdown_stream_write(conn_.get(), stream.id, code);
        schedule_flush();
    }
}

void ConnectionCore::stream_handle_released(StreamState& stream) {
    maybe_forget(stream);
}

asio::awaitable<void> ConnectionCore::classify(std::shared_ptr<ConnectionCore> self,
                                               RecvStream stream) {
    const auto wait = self->endpoint_ != nullptr ? self->endpoint_->options().kind_byte_wait
                                                 : std::chrono::milliseconds(0);
    std::uint8_t kind = 0;
    const auto n = co_await stream.read_some(std::span(&kind, 1), Clock::now() + wait);
    if (!n || *n == 0) {
        spdlog::debug("incoming stream dropped: no kind byte id={}", stream.id());
        co_return;
    }
    if (!self->accepts_kind(kind) || self->ended_for_app()) {
        spdlog::debug("incoming stream dropped: kind not taken kind={} id={}", kind, stream.id());
        co_return;
    }
    self->incoming_uni_.push(std::move(stream), kind);  // drops it when the queue is full
}

}  // namespace detail

// ---- QuicConnection ----

QuicConnection::QuicConnection(std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)) {}

const identity::Fingerprint& QuicConnection::peer_fingerprint() const {
    return core_->peer_fingerprint();
}

asio::ip::udp::endpoint QuicConnection::remote_address() const {
    return canonical_address(core_->remote());
}

bool QuicConnection::is_closed() const {
    return core_->ended_for_app();
}

std::chrono::steady_clock::time_point QuicConnection::last_received() const {
    return core_->last_received();
}

asio::awaitable<NetResult<BidiStream>> QuicConnection::open_bidi() {
    const auto core = core_;
    auto stream = co_await core->open_stream(true);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    co_return BidiStream{SendStream(*stream), RecvStream(*stream)};
}

asio::awaitable<NetResult<BidiStream>> QuicConnection::accept_bidi() {
    const auto core = core_;
    co_return co_await core->accept_bidi();
}

asio::awaitable<NetResult<SendStream>> QuicConnection::open_uni() {
    const auto core = core_;
    auto stream = co_await core->open_stream(false);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    co_return SendStream(*stream);
}

asio::awaitable<NetResult<SendStream>> QuicConnection::open_typed_stream(std::uint8_t kind,
                                                                         ByteView header) {
    auto stream = co_await open_uni();
    if (!stream) {
        co_return stream;
    }
    Bytes first;
    first.reserve(1 + header.size());
    first.push_back(kind);
    first.insert(first.end(), header.begin(), header.end());
    if (auto written = co_await stream->write_all(first); !written) {
        co_return std::unexpected(written.error());
    }
    co_return stream;
}

void QuicConnection::take_stream_kind(std::uint8_t kind) {
    core_->take_stream_kind(kind);
}

asio::awaitable<std::optional<IncomingStream>> QuicConnection::accept_uni() {
    const auto core = core_;
    co_return co_await core->incoming_uni().pop();
}

}  // namespace varnik::net
