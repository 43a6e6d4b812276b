#pragma once

// Internals of the QUIC transport: the state behind the stream, connection and endpoint handles.
// Everything here lives on the endpoint's strand and is touched only there.

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "net/async_signal.hpp"
#include "net/quic_endpoint.hpp"
#include "net/quic_stream.hpp"
#include "net/tls_gnutls.hpp"
#include "net/udp_batch.hpp"

namespace varnik::net::detail {

using Clock = std::chrono::steady_clock;

// ngtcp2 counts time in nanoseconds of the steady clock.
ngtcp2_tstamp to_ngtcp2(Clock::time_point time);
Clock::time_point from_ngtcp2(ngtcp2_tstamp time);
inline ngtcp2_tstamp now_ts() {
    return to_ngtcp2(Clock::now());
}

struct ConnDeleter {
    void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};
using NgConn = std::unique_ptr<ngtcp2_conn, ConnDeleter>;

class ConnectionCore;
class EndpointCore;

class StreamQueue;

// One stream as both halves see it. Owned by its connection's table until QUIC is done with the
// stream and no handle holds it any more; handles keep it alive while they wait.
struct StreamState {
    StreamState(std::int64_t id, ConnectionCore* conn, const asio::any_io_executor& executor);

    bool is_bidi() const { return (id & 0x2) == 0; }
    bool can_send() const { return is_bidi() || local; }
    bool can_receive() const { return is_bidi() || !local; }

    std::int64_t id;
    bool local;            // opened by this side
    ConnectionCore* conn;  // null once the connection has ended

    // Receiving half: bytes QUIC delivered in order and the reader has not taken yet, in one
    // buffer: recv_data[recv_head, end). Never more than the stream's receive window.
    Bytes recv_data;
    std::size_t recv_head = 0;
    std::size_t recv_buffered = 0;  // recv_data.size() - recv_head
    bool recv_started = false;  // some byte has arrived (a peer's unidirectional stream: its kind)
    bool recv_fin = false;      // the peer finished; all it sent is in recv_data
    bool recv_failed = false;   // reset by the peer, stopped by us, or the connection ended
    bool recv_owned = false;    // a RecvStream (or a queue) holds the receiving half
    StreamQueue* queue = nullptr;  // the queue that holds the stream, until a reader takes it
    std::uint8_t kind = 0;         // a peer's unidirectional stream: its kind byte, once read
    DeadlineSignal readable;
    // Flow control of the receiving half: the window the peer is given beyond what the reader
    // consumed, whether it may grow (a taken unidirectional stream), the credit given back since
    // the last half window, and when the last half window had been given back.
    std::size_t recv_window = kStreamReceiveWindow;
    bool recv_window_grows = false;
    std::size_t credit_since_update = 0;
    std::chrono::steady_clock::time_point window_updated{};

    void append_received(ByteView data);
    // Moves up to buffer.size() bytes out; returns how many.
    std::size_t take_received(std::span<std::uint8_t> buffer);
    // Forgets every byte not yet read; returns how many there were.
    std::size_t drop_received();

    // Sending half: bytes the writer handed over, kept until the peer acknowledged them.
    // send_chunks.front() starts at stream offset send_base.
    std::deque<Bytes> send_chunks;
    std::uint64_t send_base = 0;
    std::uint64_t send_acked = 0;   // stream offset acknowledged (in order)
    std::uint64_t send_offset = 0;  // stream offset handed to QUIC
    std::uint64_t send_end = 0;     // stream offset after the last byte written
    std::size_t cursor_chunk = 0;   // send_chunks index and position of send_offset
    std::size_t cursor_pos = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool fin_acked = false;
    std::size_t budgeted = 0;  // bytes of send_chunks counted in the connection's send window
    bool announced = false;    // a STREAM frame (possibly empty) has gone out
    bool send_failed = false;  // stopped by the peer, reset by us, or the connection ended
    std::optional<std::uint64_t> stop_code;  // the peer's STOP_SENDING code, once known
    bool send_owned = false;
    bool in_send_queue = false;
    AsyncSignal send_changed;  // acknowledgements, failure

    bool quic_closed = false;  // ngtcp2 forgot the stream
    bool recv_ended = false;   // the peer's sending half is over: its FIN or RESET_STREAM came

    // Whether QUIC is done with the stream. ngtcp2 0.12 never reports the close of a peer's
    // unidirectional stream (it waits for an acknowledgement of data such a stream cannot send),
    // so that one is done once the peer's half is over.
    bool quic_done() const { return quic_closed || (!local && !is_bidi() && recv_ended); }

    std::size_t unsent() const { return static_cast<std::size_t>(send_end - send_offset); }
    bool has_unsent() const {
        return !announced || send_offset < send_end || (fin_requested && !fin_sent);
    }
};

// A bounded queue of incoming streams whose kind byte has been read, until a reader takes them.
// It holds at most `max_streams` streams and, together, `max_bytes` bytes received on them; a
// stream beyond either is dropped (stopped) rather than kept.
class StreamQueue {
  public:
    StreamQueue(std::size_t max_streams, std::size_t max_bytes,
                const asio::any_io_executor& executor)
        : max_streams_(max_streams), max_bytes_(max_bytes), changed_(executor) {}

    // Takes the stream in, or drops it when the queue is closed or full.
    void push(RecvStream stream, std::uint8_t kind);
    // The next stream; none once closed.
    asio::awaitable<std::optional<IncomingStream>> pop();
    // Drops every waiting stream; later pops return none at once.
    void close();
    // A held stream received `bytes` more (grew) or lost unread ones (shrank). grew() is false
    // when the queue now holds more than its byte limit.
    bool grew(std::size_t bytes);
    void shrank(std::size_t bytes) { held_bytes_ -= std::min(held_bytes_, bytes); }
    // Drops the held stream `id`, if it is still here.
    void drop(std::int64_t id);

  private:
    std::size_t max_streams_;
    std::size_t max_bytes_;
    std::size_t held_bytes_ = 0;
    std::deque<RecvStream> items_;
    bool closed_ = false;
    AsyncSignal changed_;
};

// Why a connection ended, as far as the error mapping needs to know.
enum class EndCause {
    None,
    LocalTransportError,  // our QUIC or TLS refused something the peer sent
    PeerTransportClose,   // the peer closed with a transport (or TLS) error
    PeerApplicationClose,
    IdleTimeout,
    HandshakeTimeout,
    LocalClose,  // the endpoint closed it
};

// One QUIC connection: the ngtcp2 connection and its TLS session, the streams, the expiry timer.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
  public:
    enum class Phase { Handshaking, Established, Closing, Draining, Ended };

    struct Key {};  // only make_client and make_server construct
    ConnectionCore(Key, EndpointCore& endpoint, tls::Side side,
                   const asio::ip::udp::endpoint& remote);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    static NetResult<std::shared_ptr<ConnectionCore>> make_client(
        EndpointCore& endpoint, const asio::ip::udp::endpoint& remote,
        const identity::Fingerprint& expected_host, std::string_view alpn);
    static std::shared_ptr<ConnectionCore> make_server(
        EndpointCore& endpoint, const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& remote,
        const std::optional<identity::Fingerprint>& expected_client);

    // Feeds one datagram addressed to this connection.
    void on_datagram(const asio::ip::udp::endpoint& from, ByteView data);
    // Writes whatever QUIC has to send now, within the send quantum, and re-arms the timer.
    void flush();
    // Sends CONNECTION_CLOSE with application error `code` and enters the closing period.
    void close(std::uint64_t code, std::string_view reason);
    // Ends the connection at once: wakes every waiter, releases ngtcp2 and TLS.
    void end(EndCause cause);

    // Waits until the handshake is usable (server: completed; client: confirmed) or failed.
    asio::awaitable<NetResult<void>> wait_handshake();

    Phase phase() const { return phase_; }
    bool ended_for_app() const {
        return phase_ != Phase::Handshaking && phase_ != Phase::Established;
    }
    EndCause cause() const { return cause_; }
    tls::Side side() const { return side_; }
    const identity::Fingerprint& peer_fingerprint() const { return peer_fingerprint_; }
    const asio::ip::udp::endpoint& remote() const { return remote_; }
    const asio::any_io_executor& executor() const { return executor_; }
    // When the last packet from the peer was taken (the connection's creation before any).
    Clock::time_point last_received() const { return last_received_; }
    bool handshake_reported = false;  // server: the endpoint has queued its outcome

    // Stream operations used by the handles.
    asio::awaitable<NetResult<std::shared_ptr<StreamState>>> open_stream(bool bidi);
    asio::awaitable<NetResult<BidiStream>> accept_bidi();
    StreamQueue& incoming_uni() { return incoming_uni_; }
    // The peer's unidirectional streams with kind byte `kind` are taken from now on; before,
    // each is stopped as soon as its kind byte shows.
    void take_stream_kind(std::uint8_t kind) { taken_kinds_.set(kind); }
    void stream_consumed(StreamState& stream, std::size_t bytes);
    void stream_written(StreamState& stream, std::size_t bytes);
    void stream_finish(StreamState& stream);
    void stream_stop(StreamState& stream, std::uint64_t code);
    void stream_reset(StreamState& stream, std::uint64_t code);
    void stream_handle_released(StreamState& stream);
    std::size_t send_room() const {
        return send_buffered_ < kSendWindow ? kSendWindow - send_buffered_ : 0;
    }
    // Bytes of memory the receive buffers of all streams hold (tests watch it under floods).
    std::size_t receive_memory() const;
    // Streams the connection still keeps (tests check that finished ones are forgotten).
    std::size_t stream_count() const { return streams_.size(); }
    AsyncSignal& send_space() { return send_space_; }

    // ngtcp2 callbacks, forwarded from the C trampolines.
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_recv_stream_data(std::uint32_t flags, std::int64_t id, ByteView data);
    int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t length);
    int on_stream_open(std::int64_t id);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int on_stream_reset(std::int64_t id);
    int on_extend_max_stream_data(std::int64_t id);
    int on_extend_max_local_streams();
    int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
    int on_remove_connection_id(const ngtcp2_cid* cid);
    ngtcp2_conn* conn() const { return conn_.get(); }

  private:
    NetResult<void> init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                         const ngtcp2_cid* original_dcid, std::uint32_t version,
                         std::string_view alpn);
    void schedule_flush();
    void start_closing(const ngtcp2_connection_close_error& error, EndCause cause);
    void start_draining();
    void fail_for_app();
    // Makes the timer fire no later than ngtcp2's expiry (or `expiry`) or the end of closing.
    void rearm_timer();
    void rearm_timer(ngtcp2_tstamp expiry);
    void on_timer();
    // Lets ngtcp2 act on the timers that have run out; false when that ended the connection.
    bool handle_expiry(ngtcp2_tstamp ts);
    static asio::awaitable<void> timer_loop(std::shared_ptr<ConnectionCore> self);
    static asio::awaitable<void> classify(std::shared_ptr<ConnectionCore> self, RecvStream stream);
    // Whether this side takes a peer's unidirectional stream of kind byte `kind` now.
    bool accepts_kind(std::uint8_t kind) const { return taken_kinds_.test(kind); }
    // Forgets the unread bytes of `stream` and gives their credit back to the peer.
    void discard_received(StreamState& stream);
    // Stops a peer's stream this side does not use, in every direction it has.
    void refuse_stream(StreamState& stream);
    std::shared_ptr<StreamState> find_stream(std::int64_t id) const;
    std::shared_ptr<StreamState> add_stream(std::int64_t id);
    // Drops `stream` from the table once QUIC is done with it and no handle holds it; a peer's
    // stream gives the peer room for another.
    void maybe_forget(StreamState& stream);
    // The peer's FIN or RESET_STREAM for `stream` came.
    void peer_half_over(StreamState& stream);
    void release_budget(StreamState& stream);
    // After `stream`'s reader took bytes: doubles its window when it gave back half a window
    // within two round trips of the previous half, within the limits of stream and connection.
    void grow_window(StreamState& stream, std::size_t consumed);
    void enqueue(StreamState& stream);
    void advance_send(StreamState& stream, std::size_t bytes, bool fin_flag);
    std::size_t gather_unsent(const StreamState& stream, std::span<ngtcp2_vec> vecs) const;
    void send_close_packet();

    EndpointCore* endpoint_;  // null once ended
    asio::any_io_executor executor_;
    tls::Side side_;
    asio::ip::udp::endpoint remote_;
    Phase phase_ = Phase::Handshaking;
    EndCause cause_ = EndCause::None;
    Clock::time_point last_received_ = Clock::now();
    identity::Fingerprint peer_fingerprint_{};

    // Declaration order is destruction order in reverse: the ngtcp2 connection goes before the
    // TLS session it points to, and both before the context their callbacks read.
    tls::HandshakeContext handshake_context_;
    tls::Session tls_;
    NgConn conn_;

    Bytes tx_buffer_;                // packets written by ngtcp2, sent together
    std::vector<std::string> cids_;  // connection IDs routed to us by the endpoint
    asio::steady_timer timer_;
    Clock::time_point armed_ = Clock::time_point::max();
    Clock::time_point close_deadline_ = Clock::time_point::max();
    Bytes close_packet_;
    asio::ip::udp::endpoint close_to_;
    std::size_t packets_while_closing_ = 0;
    bool flush_scheduled_ = false;

    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> send_queue_;
    std::size_t send_buffered_ = 0;  // bytes in all send buffers, written but not acknowledged
    // Receive window growth: what the connection's window has grown by beyond
    // kConnectionReceiveWindow (credit once given is never taken back), and how much of that the
    // grown windows of live streams use; the rest serves the next stream that grows.
    std::size_t connection_growth_ = 0;
    std::size_t growth_in_use_ = 0;
    std::deque<BidiStream> incoming_bidi_;
    std::bitset<256> taken_kinds_;
    StreamQueue incoming_uni_;       // the peer's unidirectional streams, their kind byte read
    AsyncSignal state_changed_;      // handshake finished or connection ended
    AsyncSignal send_space_;         // acknowledgements freed send buffer
    AsyncSignal streams_available_;  // the peer allowed more streams
    AsyncSignal incoming_changed_;   // a bidirectional stream arrived
};

// Result of handing a packet to the socket.
enum class SendResult { Sent, Blocked };

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
  public:
    // Connection IDs we issue are this long, so short-header packets can be routed.
    static constexpr std::size_t kCidLength = 16;

    EndpointCore(asio::any_io_executor strand, asio::ip::udp::socket socket,
                 asio::ip::udp::endpoint local, identity::IdentityPtr identity,
                 TransportOptions options, tls::Credentials credentials,
                 std::unique_ptr<tls::KeyLog> key_log);
    ~EndpointCore();

    void start();

    void set_expected_client(std::optional<identity::Fingerprint> fingerprint);
    void accept_only_from(asio::ip::udp::endpoint peer,
                          std::function<bool(ByteView datagram)> proves_peer, Bytes answer);
    void stop_accepting(const ConnectionCore* keep);
    asio::awaitable<NetResult<std::shared_ptr<ConnectionCore>>> accept();
    asio::awaitable<NetResult<std::shared_ptr<ConnectionCore>>> connect(
        asio::ip::udp::endpoint peer, identity::Fingerprint expected_host,
        std::string alpn = std::string(tls::kAlpn));
    asio::awaitable<CloseOutcome> close();
    // Ends everything at once without waiting (the destructor's path).
    void close_now();

    // Used by connections.
    const asio::any_io_executor& executor() const { return strand_; }
    const TransportOptions& options() const { return options_; }
    gnutls_certificate_credentials_t credentials() const { return credentials_.get(); }
    tls::KeyLog* key_log() const { return key_log_.get(); }
    const asio::ip::udp::endpoint& local() const { return local_; }
    ByteView static_secret() const { return static_secret_; }
    bool tx_blocked() const { return tx_blocked_; }
    // Hands the socket `packets`: consecutive packets of `segment` bytes each, the last possibly
    // shorter, all to `to`. What the socket cannot take now is kept and sent once it is writable.
    SendResult send_packets(const ngtcp2_addr& to, ByteView packets, std::size_t segment);
    SendResult send_packet(const ngtcp2_addr& to, ByteView packet) {
        return send_packets(to, packet, packet.size());
    }
    void associate(std::string cid, const std::shared_ptr<ConnectionCore>& conn);
    void dissociate(const std::string& cid);
    void handshake_outcome(const std::shared_ptr<ConnectionCore>& conn);
    void connection_ended(ConnectionCore& conn, const std::vector<std::string>& cids);
    std::uint16_t local_port() const { return local_.port(); }
    // Bytes of memory the receive buffers of every connection hold.
    std::size_t receive_memory() const;
    // Streams every connection still keeps.
    std::size_t stream_count() const;

  private:
    struct Attempt {
        std::shared_ptr<ConnectionCore> conn;  // null: a handshake failed
    };

    static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
    static asio::awaitable<void> wait_writable(std::shared_ptr<EndpointCore> self);
    void on_datagram(const asio::ip::udp::endpoint& from, ByteView data);
    // Whether a datagram from `from` that would open a connection may do so; notes senders that
    // prove themselves.
    bool admits_new_connection(const asio::ip::udp::endpoint& from, ByteView data);
    void flush_touched();
    std::optional<identity::Fingerprint> expected_client() const;

    asio::any_io_executor strand_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    identity::IdentityPtr identity_;
    TransportOptions options_;
    tls::Credentials credentials_;
    std::unique_ptr<tls::KeyLog> key_log_;  // tests only
    std::array<std::uint8_t, 32> static_secret_{};

    mutable std::mutex expected_mutex_;
    std::optional<identity::Fingerprint> expected_client_;

    // Who may open a connection: everybody until accept_only_from, nobody after stop_accepting.
    bool accepting_ = true;
    bool restricted_ = false;
    std::vector<asio::ip::udp::endpoint> admitted_;  // canonical addresses, bounded
    std::function<bool(ByteView)> proves_peer_;
    Bytes proof_answer_;  // sent back for every datagram that proves_peer_ accepts

    // Looked up by a view of the packet's connection ID: no string is made per datagram.
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view cid) const {
            return std::hash<std::string_view>{}(cid);
        }
    };
    std::unordered_map<std::string, std::shared_ptr<ConnectionCore>, CidHash, std::equal_to<>>
        routes_;
    std::vector<std::shared_ptr<ConnectionCore>> connections_;  // every one not yet ended
    std::vector<std::shared_ptr<ConnectionCore>> touched_;      // to flush after a batch
    std::deque<Attempt> attempts_;                              // for accept()
    AsyncSignal attempts_changed_;
    std::size_t waiting_acceptors_ = 0;   // accept() calls waiting for an attempt
    DeadlineSignal connections_changed_;  // close() waits on it
    bool closed_ = false;

    BatchSupport batch_support_;
    BatchReceiver receiver_;

    bool tx_blocked_ = false;
    Bytes blocked_packets_;  // what the socket did not take, in packets of blocked_segment_
    std::size_t blocked_segment_ = 0;
    RawAddress blocked_to_;
};

}  // namespace varnik::net::detail
