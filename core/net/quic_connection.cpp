/*
 * Drives one QUIC connection on top of ngtcp2 and GnuTLS, from the handshake to the end of the
 * closing period. Received datagrams go through on_datagram into ngtcp2, which reports back
 * through callbacks that update the phase and the streams. Outgoing data waits in per-stream
 * chunks until flush packs it into packets, and a single timer loop covers all of ngtcp2's
 * deadlines. Phases only move forward: Handshaking, Established, Closing or Draining, Ended.
 * Nothing here takes a lock, so calls on one connection must not overlap.
 */
#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "net/quic_core.hpp"
#include "net/quic_spawn.hpp"

namespace varnik::net {

namespace detail {

namespace {

using asio::ip::udp;

constexpr std::uint64_t kMaxConcurrentStreams = 100;  // per direction, opened by the peer
// Incoming streams of one kind waiting for their reader: eight places and as many again waiting
// for one. Together they may hold one stream window of data; the connection window leaves room
// beside them for the streams being read.
constexpr std::size_t kQueuedStreams = 16;
constexpr std::size_t kMaxUdpPayload = 1452;  // upper bound of path MTU discovery
constexpr std::size_t kMaxVecs = 16;
// Ack-eliciting packets received before an acknowledgement goes out at once (else after the
// acknowledgement delay).
constexpr std::size_t kAckEvery = 8;
// Packets written in one flush at most, whatever the send quantum allows.
constexpr std::size_t kMaxFlushPackets = 64;

// Connection IDs are raw bytes that may contain zeros, so the length is given rather than found by
// a terminator.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
    return {reinterpret_cast<const char*>(data), length};
}

// The value must not be negative, because ngtcp2 durations are unsigned nanoseconds: 5 ms becomes
// 5,000,000.
ngtcp2_duration to_duration(std::chrono::milliseconds value) {
    return static_cast<ngtcp2_duration>(value.count()) * NGTCP2_MILLISECONDS;
}

// The length must fit the fixed array inside ngtcp2_cid. After a false result the ID has a length
// but no usable bytes.
bool random_cid(ngtcp2_cid& cid, std::size_t length) {
    cid.datalen = length;
    return crypto::random_bytes(std::span<std::uint8_t>(cid.data, length));
}

// ---- ngtcp2 callback trampolines: user_data is the ConnectionCore ----

ConnectionCore& core_of(void* user_data) {
    // The pointer is the `this` that init hands to ngtcp2. The core owns the ngtcp2 connection, so
    // it is alive whenever a callback runs.
    return *static_cast<ConnectionCore*>(user_data);
}

// The results of these functions go back to ngtcp2: zero lets it continue, while an error makes
// the ngtcp2 call in progress fail, and the code that made that call closes the connection.
int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
    return core_of(user_data).on_handshake_completed();
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) {
    return core_of(user_data).on_handshake_confirmed();
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t length, void* user_data, void*) {
    return core_of(user_data).on_recv_stream_data(flags, id, ByteView(data, length));
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t length, void* user_data, void*) {
    return core_of(user_data).on_acked_stream_data(id, offset, length);
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    return core_of(user_data).on_stream_open(id);
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* user_data, void*) {
    return core_of(user_data).on_stream_close(flags, id, code);
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data,
                    void*) {
    return core_of(user_data).on_stream_reset(id);
}

// Registered for bidirectional and unidirectional streams alike; the new limit is not passed on.
int cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    return core_of(user_data).on_extend_max_local_streams();
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                              void*) {
    return core_of(user_data).on_extend_max_stream_data(id);
}

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void* user_data) {
    return core_of(user_data).on_new_connection_id(cid, token, length);
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    return core_of(user_data).on_remove_connection_id(cid);
}

void cb_random_fill(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

// ngtcp2's crypto helpers start from the TLS session and reach the connection through this
// function. It looks the connection up at each call, so conn_ref can be filled in without a copy
// of the pointer.
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn();
}

// Lines longer than 511 characters are cut; vsnprintf still terminates them.
void trace_printf(void*, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    spdlog::trace("ngtcp2 {}", line);
}

}  // namespace

// ngtcp2 accepts any epoch as long as it is used throughout. This is the epoch of Clock, so expiry
// times can be turned back into time points.
ngtcp2_tstamp to_ngtcp2(Clock::time_point time) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// ngtcp2 reports "no timer" as the largest unsigned value. Cast to a signed count that would be
// -1, a time in the past that fires at once, so it becomes time_point::max() instead.
Clock::time_point from_ngtcp2(ngtcp2_tstamp time) {
    if (time >= static_cast<ngtcp2_tstamp>(std::numeric_limits<std::int64_t>::max())) {
        return Clock::time_point::max();
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(time))));
}

// ---- construction ----

ConnectionCore::ConnectionCore(Key, EndpointCore& endpoint, tls::Side side,
                               const udp::endpoint& remote)
    : endpoint_(&endpoint),
      executor_(endpoint.executor()),
      side_(side),
      remote_(remote),
      timer_(endpoint.executor()),
      incoming_uni_(kQueuedStreams, kStreamReceiveWindow, endpoint.executor()),
      state_changed_(endpoint.executor()),
      send_space_(endpoint.executor()),
      streams_available_(endpoint.executor()),
      incoming_changed_(endpoint.executor()) {}

// end() empties the stream table, so the loop matters for a core that is destroyed without having
// gone through it.
ConnectionCore::~ConnectionCore() {
    // Handles may outlive us; they must find a connection that has ended.
    for (auto& [id, stream] : streams_) {
        stream->conn = nullptr;
    }
}

// The expected fingerprint goes into the handshake context before init creates the TLS session
// from it. The connection ID is registered only after init has succeeded, so a failed attempt
// leaves no entry in the endpoint. No packet leaves here; the handshake starts with the first
// flush.
NetResult<std::shared_ptr<ConnectionCore>> ConnectionCore::make_client(
    EndpointCore& endpoint, const udp::endpoint& remote, const identity::Fingerprint& expected_host,
    std::string_view alpn) {
    auto core = std::make_shared<ConnectionCore>(Key{}, endpoint, tls::Side::Client, remote);
    core->handshake_context_.pin_peer = true;
    core->handshake_context_.expected_peer = expected_host;
    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    // The first ID stands in for the server's until the server names its own. Ours must have the
    // endpoint's fixed length, since short-header packets carry the ID without its length.
    if (!random_cid(dcid, 18) || !random_cid(scid, EndpointCore::kCidLength)) {
        return std::unexpected(NetError{NetError::Kind::ConnectFailed, {}});
    }
    if (auto r = core->init(dcid, scid, nullptr, NGTCP2_PROTO_VER_V1, alpn); !r) {
        return std::unexpected(r.error());
    }
    core->cids_.push_back(cid_key(scid.data, scid.datalen));
    endpoint.associate(core->cids_.back(), core);
    // The loop holds a shared_ptr of its own and so keeps the core alive until end() has run.
    spawn(core->executor_, timer_loop(core));
    return core;
}

// Returns null when no random ID can be made or init fails, and drops the error. Without an
// expected client no fingerprint is pinned here, though on_handshake_completed still requires the
// client to have one.
std::shared_ptr<ConnectionCore> ConnectionCore::make_server(
    EndpointCore& endpoint, const ngtcp2_pkt_hd& initial, const udp::endpoint& remote,
    const std::optional<identity::Fingerprint>& expected_client) {
    auto core = std::make_shared<ConnectionCore>(Key{}, endpoint, tls::Side::Server, remote);
    if (expected_client) {
        core->handshake_context_.pin_peer = true;
        core->handshake_context_.expected_peer = *expected_client;
    }
    ngtcp2_cid scid{};
    // The IDs swap roles: the client's source ID is where we send, and the destination ID it made
    // up is passed along as the original one.
    if (!random_cid(scid, EndpointCore::kCidLength) ||
        !core->init(initial.scid, scid, &initial.dcid, initial.version, tls::kAlpn)) {
        return nullptr;
    }
    // The client keeps using the destination ID it chose until it learns ours.
    core->cids_.push_back(cid_key(scid.data, scid.datalen));
    core->cids_.push_back(cid_key(initial.dcid.data, initial.dcid.datalen));
    // cids_ lists what was registered, because end() hands that list back to the endpoint.
    for (const auto& cid : core->cids_) {
        endpoint.associate(cid, core);
    }
    spawn(core->executor_, timer_loop(core));
    return core;
}

// Builds the ngtcp2 connection first, then the TLS session that refers to it, and links the two at
// the end. original_dcid must point to an ID on the server side and is not read on the client
// side. After an error the core is only fit to be dropped.
NetResult<void> ConnectionCore::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                     const ngtcp2_cid* original_dcid, std::uint32_t version,
                                     std::string_view alpn) {
    const bool server = side_ == tls::Side::Server;
    // In the field order of ngtcp2 0.12.
    const ngtcp2_callbacks callbacks{
        .client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb,
        .recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr,
        .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
        .handshake_completed = cb_handshake_completed,
        .recv_version_negotiation = nullptr,
        .encrypt = ngtcp2_crypto_encrypt_cb,
        .decrypt = ngtcp2_crypto_decrypt_cb,
        .hp_mask = ngtcp2_crypto_hp_mask_cb,
        .recv_stream_data = cb_recv_stream_data,
        .acked_stream_data_offset = cb_acked_stream_data_offset,
        .stream_open = cb_stream_open,
        .stream_close = cb_stream_close,
        .recv_stateless_reset = nullptr,
        .recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb,
        .extend_max_local_streams_bidi = cb_extend_max_local_streams,
        .extend_max_local_streams_uni = cb_extend_max_local_streams,
        .rand = cb_random_fill,
        .get_new_connection_id = cb_get_new_connection_id,
        .remove_connection_id = cb_remove_connection_id,
        .update_key = ngtcp2_crypto_update_key_cb,
        .path_validation = nullptr,
        .select_preferred_addr = nullptr,
        .stream_reset = cb_stream_reset,
        .extend_max_remote_streams_bidi = nullptr,
        .extend_max_remote_streams_uni = nullptr,
        .extend_max_stream_data = cb_extend_max_stream_data,
        .dcid_status = nullptr,
        .handshake_confirmed = cb_handshake_confirmed,
        .recv_new_token = nullptr,
        .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
        .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
        .recv_datagram = nullptr,
        .ack_datagram = nullptr,
        .lost_datagram = nullptr,
        .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
        .stream_stop_sending = nullptr,
        .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
        .recv_rx_key = nullptr,
        .recv_tx_key = nullptr,
        .early_data_rejected = nullptr,
    };

    const auto& options = endpoint_->options();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // Used for loss and handshake timers until a round trip has been measured.
    settings.initial_rtt = 333 * NGTCP2_MILLISECONDS;
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    // Windows grow only where a reader took the stream (grow_window), never by the library's
    // own tuning: it would also grow the control stream, which a peer can have us read at its
    // pace before it is admitted.
    settings.max_window = 0;
    settings.max_stream_window = 0;
    // An acknowledgement every kAckEvery packets rather than every second one: each costs the
    // receiver a packet to write and the sender one to read, which dominated a bulk transfer.
    settings.ack_thresh = kAckEvery;
    if (spdlog::should_log(spdlog::level::trace)) {
        settings.log_printf = trace_printf;
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamReceiveWindow;
    params.initial_max_stream_data_bidi_remote = kStreamReceiveWindow;
    params.initial_max_stream_data_uni = kStreamReceiveWindow;
    // Finite, and extended only as readers consume (or we discard) what arrived.
    params.initial_max_data = kConnectionReceiveWindow;
    params.initial_max_streams_bidi = kMaxConcurrentStreams;
    params.initial_max_streams_uni = kMaxConcurrentStreams;
    // QUIC applies the smaller of both sides' idle timeouts, so the peer can shorten this one but
    // not lengthen it.
    params.max_idle_timeout = to_duration(options.idle_timeout);
    if (server) {
        // The client compares this with the ID it chose for its first packet and refuses the
        // connection if they differ.
        params.original_dcid = *original_dcid;
        params.stateless_reset_token_present = 1;
        const auto secret = endpoint_->static_secret();
        // The token is derived from the endpoint's secret and the ID, so it can be computed again
        // later without being stored.
        if (ngtcp2_crypto_generate_stateless_reset_token(
                params.stateless_reset_token, secret.data(), secret.size(), &scid) != 0) {
            return std::unexpected(NetError{NetError::Kind::ConnectFailed, {}});
        }
    }

    auto local = endpoint_->local();
    ngtcp2_path path{
        {local.data(), static_cast<ngtcp2_socklen>(local.size())},
        {remote_.data(), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr,
    };
    ngtcp2_conn* raw = nullptr;
    const int rv = server ? ngtcp2_conn_server_new(&raw, &dcid, &scid, &path, version, &callbacks,
                                                   &settings, &params, nullptr, this)
                          : ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, version, &callbacks,
                                                   &settings, &params, nullptr, this);
    if (rv != 0) {
        spdlog::warn("QUIC connection could not be created error={}", ngtcp2_strerror(rv));
        return std::unexpected(NetError{NetError::Kind::ConnectFailed, {}});
    }
    // Takes ownership right after creation, so that the error returns below free the connection
    // along with the core.
    conn_.reset(raw);

    handshake_context_.conn_ref = {conn_of_ref, this};
    handshake_context_.key_log = endpoint_->key_log();
    auto session = tls::make_session(side_, endpoint_->credentials(), &handshake_context_, alpn);
    if (!session) {
        return std::unexpected(session.error());
    }
    tls_ = std::move(*session);
    ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
    // With a keep-alive of zero ngtcp2 sends no packets just to stay alive, and a silent
    // connection runs into the idle timeout.
    if (options.keep_alive.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(conn_.get(), to_duration(options.keep_alive));
    }
    return {};
}

// ---- packets in ----

void ConnectionCore::on_datagram(const udp::endpoint& from, ByteView data) {
    // Once the application has seen the end, ngtcp2 is given no more packets: they either draw
    // another copy of our close packet or are dropped.
    switch (phase_) {
        case Phase::Closing:
            // Answer the peer's packets with our CONNECTION_CLOSE, less and less often.
            if (std::has_single_bit(++packets_while_closing_)) {
                send_close_packet();
            }
            return;
        case Phase::Draining:
        case Phase::Ended:
            return;
        case Phase::Handshaking:
        case Phase::Established:
            break;
    }
    auto local = endpoint_->local();
    auto remote = from;
    const ngtcp2_path path{
        {local.data(), static_cast<ngtcp2_socklen>(local.size())},
        {remote.data(), static_cast<ngtcp2_socklen>(remote.size())},
        nullptr,
    };
    const ngtcp2_pkt_info info{};
    const auto now = Clock::now();
    const int rv =
        ngtcp2_conn_read_pkt(conn_.get(), &path, &info, data.data(), data.size(), to_ngtcp2(now));
    if (rv == 0) {
        // Reached only when ngtcp2 raised no error, so a refused packet does not make the peer
        // look alive.
        last_received_ = now;
        return;
    }
    spdlog::debug("QUIC packet refused error={}", ngtcp2_strerror(rv));
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    // A close from the peer leads to draining, where we stay silent. NGTCP2_ERR_DROP_CONN ends the
    // connection at once without a packet. Other errors, a failed callback among them, are told to
    // the peer in a close packet; for a TLS failure it carries the alert, so the peer learns what
    // went wrong in the handshake.
    switch (rv) {
        case NGTCP2_ERR_DRAINING:
            start_draining();
            return;
        case NGTCP2_ERR_DROP_CONN:
            end(EndCause::LocalTransportError);
            return;
        case NGTCP2_ERR_CRYPTO:
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &error, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
            break;
        default:
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
            break;
    }
    start_closing(error, EndCause::LocalTransportError);
}

// ---- packets out ----

void ConnectionCore::schedule_flush() {
    // Calls made before the posted handler runs share one flush, so a writer may call this after
    // each small write and still have the data packed together.
    if (flush_scheduled_ || ended_for_app()) {
        return;
    }
    flush_scheduled_ = true;
    asio::post(executor_, [self = shared_from_this()] {
        // Cleared before flushing, so that a request made during the flush posts another one.
        // Cleared afterwards, such a request would be lost.
        self->flush_scheduled_ = false;
        self->flush();
    });
}

void ConnectionCore::enqueue(StreamState& stream) {
    // The flag mirrors membership in send_queue_, which keeps a stream from standing there twice
    // without a search. `pick` in flush clears it when it removes the stream; the two must stay in
    // step.
    if (!stream.in_send_queue) {
        stream.in_send_queue = true;
        send_queue_.push_back(find_stream(stream.id));
    }
}

// Describes the unsent bytes without copying them. With chunks of 100 and 50 bytes and the cursor
// at position 60 of the first, the result is two pieces of 40 and 50 bytes. ngtcp2 keeps these
// pointers for retransmission, so a chunk must neither move nor change until its bytes are
// acknowledged.
std::size_t ConnectionCore::gather_unsent(const StreamState& stream,
                                          std::span<ngtcp2_vec> vecs) const {
    std::size_t count = 0;
    std::size_t pos = stream.cursor_pos;
    for (std::size_t i = stream.cursor_chunk; i < stream.send_chunks.size() && count < vecs.size();
         ++i) {
        const Bytes& chunk = stream.send_chunks[i];
        // ngtcp2_vec has no const form; the bytes are only read.
        vecs[count++] = {const_cast<std::uint8_t*>(chunk.data()) + pos, chunk.size() - pos};
        pos = 0;
    }
    return count;
}

// Moves the cursor past what ngtcp2 took, which may end inside a chunk. With chunks of 100 and 50
// bytes and the cursor at position 60 of the first, 70 bytes use up its last 40 and leave the
// cursor at position 30 of the second. `bytes` must not exceed what gather_unsent offered, or the
// index runs past the chunks.
void ConnectionCore::advance_send(StreamState& stream, std::size_t bytes, bool fin_flag) {
    stream.announced = true;
    stream.send_offset += bytes;
    while (bytes > 0) {
        const Bytes& chunk = stream.send_chunks[stream.cursor_chunk];
        const std::size_t take = std::min(bytes, chunk.size() - stream.cursor_pos);
        stream.cursor_pos += take;
        bytes -= take;
        if (stream.cursor_pos == chunk.size()) {
            ++stream.cursor_chunk;
            stream.cursor_pos = 0;
        }
    }
    // ngtcp2 may take only part of the data offered with a FIN and then leaves the FIN out, so it
    // counts as sent only once the offset has reached the end.
    if (fin_flag && stream.send_offset == stream.send_end) {
        stream.fin_sent = true;
    }
}

// Does one round of sending: settle expired timers, check that the socket accepts packets, write
// packets up to the allowed amount, then update pacing and the timer. Acknowledgements and stream
// data both leave through here, so it is worth calling even when no stream is queued.
void ConnectionCore::flush() {
    if (!conn_ || ended_for_app()) {
        return;
    }
    const auto ts = now_ts();
    // Timers that have run out are handled here rather than by a wake-up of their own: ngtcp2
    // keeps reporting an expired pacing or acknowledgement delay until it is told the time.
    if (ngtcp2_conn_get_expiry(conn_.get()) <= ts && !handle_expiry(ts)) {
        return;
    }
    if (endpoint_->tx_blocked()) {
        rearm_timer();  // the endpoint flushes again once the socket is writable
        return;
    }
    const std::size_t max_payload =
        std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()), kMaxUdpPayload);
    // ngtcp2 names the bytes it wants sent in one burst. A quantum of 14520 bytes with payloads of
    // 1452 gives 10 packets; one smaller than a packet still gives 1, as zero would stop sending
    // altogether.
    const std::size_t max_packets = std::clamp<std::size_t>(
        ngtcp2_conn_get_send_quantum(conn_.get()) / max_payload, 1, kMaxFlushPackets);
    // Room for the largest flush: even the 64th packet, written behind 63 full ones, has 1452
    // bytes left.
    tx_buffer_.resize(kMaxFlushPackets * kMaxUdpPayload);
    std::array<ngtcp2_vec, kMaxVecs> vecs;
    std::vector<std::int64_t> blocked;  // streams without flow-control credit in this round
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};

    // Finds the first queued stream that can send. It also clears out streams that failed, closed
    // or ran out of data, so other code may simply leave them in the queue. Blocked streams are
    // skipped but keep their place for the next flush.
    const auto pick = [&]() -> std::shared_ptr<StreamState> {
        for (auto it = send_queue_.begin(); it != send_queue_.end();) {
            StreamState& s = **it;
            if (s.send_failed || s.quic_closed || !s.has_unsent()) {
                s.in_send_queue = false;
                it = send_queue_.erase(it);
                continue;
            }
            if (std::find(blocked.begin(), blocked.end(), s.id) == blocked.end()) {
                return *it;
            }
            ++it;
        }
        return nullptr;
    };
    // Round robin by packet: the stream that completed a packet goes to the back, so one large
    // transfer does not hold up the others.
    const auto rotate = [&](const std::shared_ptr<StreamState>& s) {
        const auto it = std::find(send_queue_.begin(), send_queue_.end(), s);
        if (it != send_queue_.end()) {
            send_queue_.erase(it);
            send_queue_.push_back(s);
        }
    };

    // Packets go out in batches that the socket can send in one call: consecutive packets to one
    // address, all as long as the first but the last, which may be shorter. The batch sits at the
    // start of tx_buffer_ and ngtcp2 writes the next packet right behind it.
    std::size_t batch_bytes = 0;
    std::size_t batch_segment = 0;
    std::size_t batch_count = 0;
    udp::endpoint batch_to;
    bool blocked_socket = false;
    const auto send_batch = [&] {
        const ngtcp2_addr to{batch_to.data(), static_cast<ngtcp2_socklen>(batch_to.size())};
        // batch_segment says where to cut the batch: packets of 1200, 1200 and 300 bytes go out as
        // 2700 bytes in segments of 1200. The counters start over whatever the outcome.
        blocked_socket = endpoint_->send_packets(to, ByteView(tx_buffer_).first(batch_bytes),
                                                 batch_segment) == SendResult::Blocked;
        batch_bytes = 0;
        batch_count = 0;
    };

    std::size_t packets = 0;
    // Passes that only add to an open packet, or set a stream aside, do not count towards the
    // limit. The loop still ends, because such a pass uses up data or takes a stream out of the
    // choice.
    for (; packets < max_packets && !blocked_socket;) {
        const auto stream = pick();
        // With -1 ngtcp2 writes no stream data: it completes a packet that earlier passes began,
        // or makes one of acknowledgements and other control frames.
        std::int64_t stream_id = -1;
        std::size_t vec_count = 0;
        // Keeps a packet open while it has room, so that several small streams can share it.
        // ngtcp2 then answers NGTCP2_ERR_WRITE_MORE and must be called again until the packet is
        // complete.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (stream) {
            stream_id = stream->id;
            vec_count = gather_unsent(*stream, vecs);
            // The FIN may go only with the last bytes. With 20 chunks unsent the 16 places do not
            // reach the end, so it waits for a later pass; with no data left it goes alone.
            const bool covers_all =
                vec_count == 0 || stream->cursor_chunk + vec_count == stream->send_chunks.size();
            if (stream->fin_requested && covers_all) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
        }
        const bool fin = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0;
        // Stays -1 when no stream frame was written, unlike 0, which is an empty frame such as a
        // lone FIN.
        ngtcp2_ssize accepted = -1;
        const auto written = ngtcp2_conn_writev_stream(
            conn_.get(), &ps.path, &info, tx_buffer_.data() + batch_bytes, max_payload, &accepted,
            flags, stream_id, vecs.data(), vec_count, ts);
        if (written < 0) {
            switch (written) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    // Remembered for this flush only. The packet may still be open, and the loop
                    // goes on to fill it from other streams.
                    blocked.push_back(stream_id);
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    // The peer stopped the stream (or QUIC forgot it); its writer fails.
                    stream->send_failed = true;
                    release_budget(*stream);
                    // Comes after send_failed is set, so a writer waiting for room wakes to find
                    // the failure.
                    stream->send_changed.notify();
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    // The data is already in the open packet although no packet is finished.
                    // Without moving the cursor now, the next pass would offer the same bytes
                    // again.
                    advance_send(*stream, static_cast<std::size_t>(accepted), fin);
                    if (accepted == 0 && !fin) {
                        blocked.push_back(stream_id);  // no progress: do not spin on it
                    }
                    continue;
                default: {
                    ngtcp2_connection_close_error error;
                    ngtcp2_connection_close_error_default(&error);
                    ngtcp2_connection_close_error_set_transport_error_liberr(
                        &error, static_cast<int>(written), nullptr, 0);
                    // Packets gathered in the batch are given up. start_closing sends its own
                    // packet and sets the timer, so the steps at the end of flush are left out.
                    start_closing(error, EndCause::LocalTransportError);
                    return;
                }
            }
        }
        if (stream && accepted >= 0) {
            advance_send(*stream, static_cast<std::size_t>(accepted), fin);
        }
        if (written == 0) {
            break;  // nothing more to send now, or limited by congestion control or pacing
        }
        ++packets;
        if (stream) {
            rotate(stream);
        }
        const auto size = static_cast<std::size_t>(written);
        const bool same_address =
            batch_to.size() == ps.path.remote.addrlen &&
            std::memcmp(batch_to.data(), ps.path.remote.addr, ps.path.remote.addrlen) == 0;
        // With a segment of 1200 bytes, another 1200 extends the batch and 300 joins as its last
        // packet, but 1400 forces the batch out first, because a segment longer than the first
        // cannot be described.
        if (batch_count > 0 && (!same_address || size > batch_segment)) {
            // The new packet cannot join: send the batch and start the next with it.
            const std::size_t at = batch_bytes;
            // Sets batch_bytes to zero, which is why the position of the new packet was saved in
            // `at`.
            send_batch();
            if (blocked_socket) {
                break;  // the packet is dropped like one lost on the way
            }
            // memmove, because the ranges overlap when the packet is longer than the batch before
            // it, as with 1200 bytes written behind a single packet of 200.
            std::memmove(tx_buffer_.data(), tx_buffer_.data() + at, size);
        }
        if (batch_count == 0) {
            batch_segment = size;
            // Taken from the path ngtcp2 chose for this packet rather than from remote_, since
            // packets of one flush may be meant for different addresses.
            std::memcpy(batch_to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
            batch_to.resize(ps.path.remote.addrlen);
        }
        batch_bytes += size;
        ++batch_count;
        if (size < batch_segment) {
            send_batch();  // a shorter packet ends its batch
        }
    }
    if (batch_count > 0 && !blocked_socket) {
        send_batch();
    }
    // A blocked socket: the endpoint resumes every connection once it is writable again.

    // Pacing: the packets just sent set the earliest time for the next ones. A wake-up at that
    // time only helps when this flush stopped at the send quantum; otherwise the next flush comes
    // from an acknowledgement or a write, and a pacing delay that still holds then shows in the
    // expiry of that flush.
    const auto unpaced = ngtcp2_conn_get_expiry(conn_.get());
    // Has to follow the reading of `unpaced`: from here on the expiry includes the pacing delay of
    // the packets just sent.
    ngtcp2_conn_update_pkt_tx_time(conn_.get(), ts);
    rearm_timer(packets >= max_packets ? ngtcp2_conn_get_expiry(conn_.get()) : unpaced);
}

// ---- timer ----

void ConnectionCore::rearm_timer() {
    // end() resets conn_, so it must not be asked for its expiry afterwards.
    if (phase_ != Phase::Ended) {
        rearm_timer(ngtcp2_conn_get_expiry(conn_.get()));
    }
}

void ConnectionCore::rearm_timer(ngtcp2_tstamp expiry) {
    if (phase_ == Phase::Ended) {
        return;
    }
    // In the closing phases ngtcp2's own timers no longer count, only the end of the waiting
    // period.
    const auto deadline = (phase_ == Phase::Closing || phase_ == Phase::Draining)
                              ? close_deadline_
                              : from_ngtcp2(expiry);
    // The timer is only ever moved to an earlier time. Armed for 50 ms, a new deadline of 30 ms
    // replaces it, while one of 80 ms is left alone: the loop wakes at 50, finds nothing due and
    // arms itself for 80. This spares a cancelled wait for every packet that pushes a deadline
    // back.
    if (deadline < armed_) {
        armed_ = deadline;
        timer_.expires_at(deadline);  // wakes the timer loop, which waits again until then
    }
}

// The only waiter on timer_. Setting a new expiry or cancelling ends the wait with
// operation_aborted, which is how rearm_timer and end() reach the loop. The phase is therefore
// looked at before the error: after end() the loop must leave, not wait again.
asio::awaitable<void> ConnectionCore::timer_loop(std::shared_ptr<ConnectionCore> self) {
    while (self->phase_ != Phase::Ended) {
        self->timer_.expires_at(self->armed_);
        const auto waited =
            co_await self->timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        const std::error_code ec = std::get<0>(waited);
        if (self->phase_ == Phase::Ended) {
            break;
        }
        if (ec == asio::error::operation_aborted) {
            continue;  // re-armed for an earlier time
        }
        // Reset before on_timer runs, because rearm_timer accepts only times earlier than armed_.
        // With the old value in place no later deadline could be set.
        self->armed_ = Clock::time_point::max();
        self->on_timer();
    }
}

void ConnectionCore::on_timer() {
    const auto now = Clock::now();
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        // The wake-up may stem from a timer armed before closing began, so the deadline is checked
        // and, if still ahead, armed again.
        if (now >= close_deadline_) {
            end(cause_);
        } else {
            rearm_timer();
        }
        return;
    }
    flush();  // handles what has expired; also re-arms
    if (armed_ <= now) {
        // The library asked to be woken at a time already past even after handling it; wait a
        // little instead of spinning.
        armed_ = now + std::chrono::milliseconds(1);
    }
}

// False means that the connection is closing or has ended, and the caller must return without
// using conn_, which end() has reset. The two timeouts end it without a packet, since the peer has
// not been answering; other errors are reported to the peer first.
bool ConnectionCore::handle_expiry(ngtcp2_tstamp ts) {
    const int rv = ngtcp2_conn_handle_expiry(conn_.get(), ts);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        spdlog::debug("QUIC connection idle; closed");
        end(EndCause::IdleTimeout);
        return false;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        end(EndCause::HandshakeTimeout);
        return false;
    }
    if (rv != 0) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
        start_closing(error, EndCause::LocalTransportError);
        return false;
    }
    return true;
}

// ---- closing ----

void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
    // The first cause of an end stands, so a second call changes nothing.
    if (ended_for_app()) {
        return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    // The error only points at the text of `reason`, which is enough because start_closing writes
    // the packet before it returns.
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    start_closing(error, EndCause::LocalClose);
}

// Has ngtcp2 write the close packet once and keeps its bytes, so that repeats need no further call
// into ngtcp2. The application sees the failure right away, while the connection stays registered
// until the deadline to answer packets still on their way.
void ConnectionCore::start_closing(const ngtcp2_connection_close_error& error, EndCause cause) {
    if (ended_for_app()) {
        return;
    }
    cause_ = cause;
    std::array<std::uint8_t, kMaxUdpPayload> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const auto written = ngtcp2_conn_write_connection_close(
        conn_.get(), &ps.path, &info, buffer.data(), buffer.size(), &error, now_ts());
    // Without a packet there is nothing to repeat to the peer, so the waiting period is left out.
    if (written <= 0) {
        end(cause);
        return;
    }
    close_packet_.assign(buffer.begin(), buffer.begin() + written);
    std::memcpy(close_to_.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    close_to_.resize(ps.path.remote.addrlen);
    // Set before fail_for_app, so that whoever it wakes or calls finds the connection already
    // closing.
    phase_ = Phase::Closing;
    // Three probe timeouts: a PTO of 100 ms keeps the connection for 300 ms, time for the peer's
    // delayed packets to arrive and be answered.
    close_deadline_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_.get()));
    fail_for_app();
    send_close_packet();
    rearm_timer();
}

// The result of the send is ignored, as a lost close packet is made up for by the repeats in
// on_datagram.
void ConnectionCore::send_close_packet() {
    if (endpoint_ == nullptr || close_packet_.empty()) {
        return;
    }
    const ngtcp2_addr to{close_to_.data(), static_cast<ngtcp2_socklen>(close_to_.size())};
    (void)endpoint_->send_packet(to, close_packet_);
}

void ConnectionCore::start_draining() {
    if (ended_for_app()) {
        return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_.get(), &error);
    // The difference matters later: during a client's handshake wait_handshake takes a transport
    // close as a rejected identity, an application close as an ordinary failure.
    cause_ = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                 ? EndCause::PeerApplicationClose
                 : EndCause::PeerTransportClose;
    // The reason is the peer's own text.
    spdlog::debug("QUIC connection closed by the peer code={} application={} reason={}",
                  error.error_code, cause_ == EndCause::PeerApplicationClose,
                  log::escaped(std::string_view(reinterpret_cast<const char*>(error.reason),
                                                error.reasonlen)));
    phase_ = Phase::Draining;
    // Nothing is sent while draining; the wait only lets late packets find a connection that
    // swallows them.
    close_deadline_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_.get()));
    fail_for_app();
    rearm_timer();
}

// From here on the application sees the connection as gone: streams fail once their buffered
// data is read, queues empty, waiters wake. QUIC state stays until end().
void ConnectionCore::fail_for_app() {
    // A stream whose FIN has arrived can still be read to a proper end, and one whose FIN was
    // acknowledged has delivered everything, so neither is marked as failed in that direction.
    for (auto& [id, stream] : streams_) {
        if (!stream->recv_fin) {
            stream->recv_failed = true;
        }
        if (!stream->fin_acked) {
            stream->send_failed = true;
        }
        stream->readable.notify();
        stream->send_changed.notify();
    }
    state_changed_.notify();
    send_space_.notify();
    streams_available_.notify();
    incoming_changed_.notify();
    // For a server whose handshake had succeeded this is the second report, after the one in
    // on_handshake_completed.
    if (side_ == tls::Side::Server && endpoint_ != nullptr) {
        endpoint_->handshake_outcome(shared_from_this());
    }
    // Dropping queued handles may come back into the stream table; do it last.
    std::deque<BidiStream> incoming;
    // Swapped into a local, so the member queue is already empty if destroying a handle calls back
    // into this connection. The handles go when the function returns.
    incoming.swap(incoming_bidi_);
    incoming_uni_.close();
}

// Releases everything and runs once. It is reached directly on timeouts and dropped connections,
// otherwise after the closing or draining period.
void ConnectionCore::end(EndCause cause) {
    if (phase_ == Phase::Ended) {
        return;
    }
    const auto self = shared_from_this();  // the endpoint may hold the last other reference
    // A cause noted when closing or draining began is kept, since the passing of the deadline is
    // not the reason for the end.
    if (cause_ == EndCause::None) {
        cause_ = cause;
    }
    // Read before the phase changes, because afterwards the answer would be yes in any case. A
    // connection that was closing or draining has already failed its streams.
    const bool was_live = !ended_for_app();
    phase_ = Phase::Ended;
    if (was_live) {
        fail_for_app();
    }
    for (auto& [id, stream] : streams_) {
        // Handles may still hold the stream. The null pointer tells them that the connection is
        // gone, and the notifications wake those that wait.
        stream->conn = nullptr;
        stream->readable.notify();
        stream->send_changed.notify();
    }
    streams_.clear();
    send_queue_.clear();
    // Wakes the timer loop, which sees Ended and gives up its reference.
    timer_.cancel();
    if (endpoint_ != nullptr) {
        // Passes the IDs still registered, then lets go of the endpoint, which may be destroyed
        // before the last handle is.
        endpoint_->connection_ended(*this, cids_);
        endpoint_ = nullptr;
    }
    // ngtcp2 first: it points at the TLS session.
    conn_.reset();
    tls_.reset();
    state_changed_.notify();
}

asio::awaitable<NetResult<void>> ConnectionCore::wait_handshake() {
    // Keeps the core alive while the coroutine is suspended, even if the endpoint drops it
    // meanwhile.
    const auto self = shared_from_this();
    // state_changed_ is notified for several reasons, so the phase is checked again after each
    // wake-up.
    while (phase_ == Phase::Handshaking) {
        co_await state_changed_.wait();
    }
    if (phase_ == Phase::Established) {
        co_return NetResult<void>{};
    }
    if (side_ == tls::Side::Server) {
        co_return std::unexpected(NetError{NetError::Kind::ConnectFailed, {}});
    }
    // A certificate with another fingerprint shows as a TLS failure on either side.
    const bool transport_failure =
        cause_ == EndCause::LocalTransportError || cause_ == EndCause::PeerTransportClose;
    // Timeouts, local closes and application closes give ConnectFailed.
    co_return std::unexpected(NetError{
        transport_failure ? NetError::Kind::IdentityMismatch : NetError::Kind::ConnectFailed, {}});
}

// ---- ngtcp2 callbacks ----

int ConnectionCore::on_handshake_completed() {
    const auto fingerprint = tls::peer_fingerprint(tls_.get());
    // A peer without a usable certificate has no fingerprint. The failure makes
    // ngtcp2_conn_read_pkt return an error, and on_datagram then closes the connection.
    if (!fingerprint) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    peer_fingerprint_ = *fingerprint;
    spdlog::debug("QUIC handshake complete {}", tls::describe(tls_.get()));
    if (side_ == tls::Side::Client) {
        // The client waits for the server's confirmation: only then has the server accepted our
        // certificate.
        return tls::negotiated_our_alpn(tls_.get()) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // A server has heard the client's last handshake message by now and need not wait for a
    // confirmation. The phase changes before the endpoint is told, so the endpoint sees an
    // established connection.
    phase_ = Phase::Established;
    state_changed_.notify();
    endpoint_->handshake_outcome(shared_from_this());
    return 0;
}

int ConnectionCore::on_handshake_confirmed() {
    // The phase test keeps a confirmation from bringing back a connection that has begun to close.
    if (side_ == tls::Side::Client && phase_ == Phase::Handshaking) {
        phase_ = Phase::Established;
        state_changed_.notify();
    }
    return 0;
}

// ngtcp2 calls this to offer the peer further IDs. Each is registered before the packet that
// announces it can leave, otherwise packets sent to it would not find this connection.
int ConnectionCore::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    const auto secret = endpoint_->static_secret();
    if (!random_cid(*cid, length) || ngtcp2_crypto_generate_stateless_reset_token(
                                         token, secret.data(), secret.size(), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cids_.push_back(cid_key(cid->data, cid->datalen));
    endpoint_->associate(cids_.back(), shared_from_this());
    return 0;
}

int ConnectionCore::on_remove_connection_id(const ngtcp2_cid* cid) {
    // Undoes on_new_connection_id in both places; an ID left in cids_ would be handed to the
    // endpoint again by end().
    const auto key = cid_key(cid->data, cid->datalen);
    endpoint_->dissociate(key);
    std::erase(cids_, key);
    return 0;
}

}  // namespace detail

}  // namespace varnik::net
