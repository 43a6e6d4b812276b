/*
 * Runs a UDP socket that carries many QUIC connections, inbound and outbound, on one strand. A
 * receive loop peeks for data, reads datagrams in batches and routes each by its destination
 * connection ID, creating a server connection for an unknown one if the admission rules allow.
 * Connections touched by a batch are flushed together, and their packets leave through a single
 * send path that parks the unsent remainder when the socket is full. Finished handshakes queue as
 * outcomes for waiting acceptors. The public endpoint wraps a shared core, which running
 * coroutines keep alive, and its destructor shuts the core down.
 */
#include "net/quic_endpoint.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "net/quic_core.hpp"
#include "net/quic_spawn.hpp"
#include "net/udp_socket.hpp"

namespace varnik::net {

namespace detail {

namespace {

using asio::ip::udp;

// Bounds the wait in close(); connections still listed when it runs out are ended by close_now()
// instead of finishing their closing period.
constexpr auto kCloseLimit = std::chrono::seconds(2);
// At most this many connections (handshaking or established) and queued accept outcomes; further
// connection attempts are ignored until some end.
constexpr std::size_t kMaxConnections = 16;
// Tested before a server connection is created, not when its outcome is queued, so a handshake
// that is already running can still report its result.
constexpr std::size_t kMaxQueuedAttempts = 8;
// At most this many addresses may open connections once accepting is restricted; a viewer has
// one per path it punched (IPv4 and IPv6, LAN and outside).
constexpr std::size_t kMaxAdmittedAddresses = 8;
// Batched receives after each wake-up before waiting again; answers are flushed after each.
constexpr int kReceiveRounds = 4;

// Used only for the waiting peek in receive_loop: these errors let the loop go on to read the
// batch, while others end it.
bool is_transient(const std::error_code& ec) {
    // ICMP errors reported on an unconnected socket say nothing about our other peers.
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
           ec == asio::error::message_size || ec == asio::error::interrupted;
}

}  // namespace

// Nothing is received until start() is called. The notifiers are built from strand_ rather than
// the parameter, which has been moved from by then.
EndpointCore::EndpointCore(asio::any_io_executor strand, udp::socket socket, udp::endpoint local,
                           identity::IdentityPtr identity, TransportOptions options,
                           tls::Credentials credentials, std::unique_ptr<tls::KeyLog> key_log)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      local_(local),
      identity_(std::move(identity)),
      options_(std::move(options)),
      credentials_(std::move(credentials)),
      key_log_(std::move(key_log)),
      attempts_changed_(strand_),
      connections_changed_(strand_),
      batch_support_(prepare_batch_io(socket_.native_handle())),
      receiver_(batch_support_) {
    // Only used to derive stateless reset tokens; a weak value would just let others reset us.
    (void)crypto::random_bytes(static_secret_);
}

EndpointCore::~EndpointCore() = default;

// Separate from the constructor because shared_from_this() needs a shared_ptr that already owns
// the object. The loop holds that pointer for as long as it runs.
void EndpointCore::start() {
    spawn(strand_, receive_loop(shared_from_this()));
}

// Guarded by a mutex of its own instead of relying on the strand like the other state. on_datagram
// reads the value at the moment it creates a server connection.
void EndpointCore::set_expected_client(std::optional<identity::Fingerprint> fingerprint) {
    std::lock_guard lock(expected_mutex_);
    expected_client_ = fingerprint;
}

std::optional<identity::Fingerprint> EndpointCore::expected_client() const {
    std::lock_guard lock(expected_mutex_);
    return expected_client_;
}

// Replaces the admitted list with this one peer, dropping addresses learned earlier. Connections
// that already have a route are unaffected, since the list is consulted only for unknown
// connection IDs. An empty proves_peer turns off learning new addresses; an empty answer still
// admits a proven sender but sends nothing back.
void EndpointCore::accept_only_from(udp::endpoint peer,
                                    std::function<bool(ByteView datagram)> proves_peer,
                                    Bytes answer) {
    restricted_ = true;
    admitted_.assign(1, canonical_address(peer));
    proves_peer_ = std::move(proves_peer);
    proof_answer_ = std::move(answer);
}

// A null keep closes every server-side connection; client-side ones are left alone. Clearing
// accepting_ first also makes handshake_outcome ignore handshakes that finish later.
void EndpointCore::stop_accepting(const ConnectionCore* keep) {
    accepting_ = false;
    attempts_.clear();
    // Iterates over a copy because connection_ended erases from connections_, which would
    // invalidate the iteration if closing led there.
    for (const auto& conn : std::vector(connections_)) {
        if (conn.get() != keep && conn->side() == tls::Side::Server) {
            spdlog::debug("QUIC connection closed: a viewer is already served from={}",
                          canonical_address(conn->remote()).address().to_string());
            conn->close(0, "busy");
        }
    }
}

// Has side effects besides its answer: it may reply to a probe and extend the admitted list. Both
// happen only while accepting and restricted, as the two early returns come first.
bool EndpointCore::admits_new_connection(const udp::endpoint& from, ByteView data) {
    if (!accepting_) {
        return false;
    }
    if (!restricted_) {
        return true;
    }
    // Addresses are compared in canonical form, as accept_only_from stored them, and the port
    // counts as part of the match.
    const auto sender = canonical_address(from);
    const bool known = std::find(admitted_.begin(), admitted_.end(), sender) != admitted_.end();
    if (proves_peer_ && proves_peer_(data)) {
        // A probe of the viewer after punching: from a path the host's punching never saw (the
        // viewer came late, or somebody else holding the invite punched first), or from one whose
        // viewer lost the host's confirmation probes. One answer per probe lets its punching
        // complete; its next connection attempt may come from there.
        if (!proof_answer_.empty()) {
            std::error_code ignored;  // lost like any datagram; the viewer probes again
            socket_.send_to(asio::buffer(proof_answer_), from, 0, ignored);
        }
        // With seven addresses admitted, a proven eighth is added; a ninth still gets the answer,
        // but its connection attempts are refused.
        if (!known && admitted_.size() < kMaxAdmittedAddresses) {
            admitted_.push_back(sender);
        }
        return false;  // the probe itself opens nothing
    }
    return known;
}

// ---- datagrams ----

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
    // Waiting is a one-byte peek: unlike waiting for readiness it cannot miss a datagram that
    // arrived just after the last batch, and it leaves the datagram for the batch to read.
    std::array<std::uint8_t, 1> peek{};
    udp::endpoint from;
    while (!self->closed_) {
        // Closing the socket completes this wait with operation_aborted, which ends the loop and
        // releases its hold on the core.
        const auto peeked = co_await self->socket_.async_receive_from(
            asio::buffer(peek), from, udp::socket::message_peek,
            asio::experimental::as_tuple(asio::use_awaitable));
        const std::error_code ec = std::get<0>(peeked);
        if (self->closed_ || ec == asio::error::operation_aborted) {
            break;
        }
        // A transient error includes a datagram too large for the peek (Windows says so).
        if (ec && !is_transient(ec)) {
            spdlog::warn("QUIC socket receive failed error={}", ec.message());
            break;
        }
        // The cap gives other work on the strand a turn under constant traffic. Whatever is left
        // in the socket makes the next peek complete at once, so nothing is stranded.
        for (int round = 0; round < kReceiveRounds && !self->closed_; ++round) {
            std::error_code failure;
            const auto datagrams = self->receiver_.receive(self->socket_.native_handle(), failure);
            if (failure) {
                spdlog::warn("QUIC socket receive failed error={}", failure.message());
                co_return;
            }
            if (datagrams.empty()) {
                break;
            }
            // Everything that arrived is read before answering, so acknowledgements coalesce.
            for (const auto& datagram : datagrams) {
                // Rebuilds the asio endpoint from the raw socket address. The resize sets the real
                // length, which differs between IPv4 and IPv6, and must follow each copy because
                // the object is reused.
                std::memcpy(from.data(), datagram.from.bytes.data(), datagram.from.size);
                from.resize(datagram.from.size);
                self->on_datagram(from, datagram.data);
            }
            self->flush_touched();
        }
    }
}

void EndpointCore::on_datagram(const udp::endpoint& from, ByteView data) {
    ngtcp2_version_cid vc{};
    // Short-header packets do not carry the length of their connection ID, so the decoder has to
    // be told kCidLength. A nonzero result also covers unsupported versions, which therefore get
    // no reply.
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength) != 0) {
        return;  // not a QUIC v1 packet we could route (late hole-punch probes end here)
    }
    // The key only views bytes inside the datagram, so the lookup makes no copy; it must not be
    // kept beyond this call.
    const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    std::shared_ptr<ConnectionCore> conn;
    if (const auto it = routes_.find(key); it != routes_.end()) {
        conn = it->second;
    } else {
        ngtcp2_pkt_hd initial{};
        // The order matters: admits_new_connection runs before the two limits, so a probe is still
        // answered and its sender learned when the table is full. ngtcp2_accept comes last and
        // fills in the header only for a packet that can open a connection.
        if (closed_ || !admits_new_connection(from, data) ||
            connections_.size() >= kMaxConnections ||
            attempts_.size() >= kMaxQueuedAttempts ||
            ngtcp2_accept(&initial, data.data(), data.size()) != 0) {
            return;
        }
        conn = ConnectionCore::make_server(*this, initial, from, expected_client());
        if (!conn) {
            return;
        }
        connections_.push_back(conn);
        spdlog::debug("QUIC connection attempt from={}",
                      canonical_address(from).address().to_string());
    }
    conn->on_datagram(from, data);
    // Listing a connection once per batch means that ten datagrams for it lead to one flush, not
    // ten.
    if (std::find(touched_.begin(), touched_.end(), conn) == touched_.end()) {
        touched_.push_back(conn);
    }
}

// Takes the list away before flushing, so the loop stays valid even if touched_ is changed or
// cleared while a connection flushes.
void EndpointCore::flush_touched() {
    std::vector<std::shared_ptr<ConnectionCore>> touched;
    touched.swap(touched_);
    for (const auto& conn : touched) {
        conn->flush();
    }
    // The list's storage serves the next batch.
    touched.clear();
    if (touched_.empty()) {
        touched_.swap(touched);
    }
}

// Takes a run of packets laid end to end, each segment bytes long except perhaps the last. While
// an earlier remainder is waiting, nothing is attempted, so later packets cannot overtake it.
SendResult EndpointCore::send_packets(const ngtcp2_addr& to, ByteView packets,
                                      std::size_t segment) {
    if (tx_blocked_ || !socket_.is_open()) {
        return SendResult::Blocked;
    }
    RawAddress destination;
    destination.size = std::min<std::size_t>(to.addrlen, destination.bytes.size());
    std::memcpy(destination.bytes.data(), to.addr, destination.size);
    const auto outcome =
        send_datagrams(socket_.native_handle(), destination, packets, segment, batch_support_);
    if (outcome.would_block) {
        // sent is a byte offset: with 1200-byte segments, 3600 bytes given and 1200 sent, the last
        // 2400 are copied here. The copy frees the caller's buffer while wait_writable finishes
        // the job.
        blocked_packets_.assign(packets.begin() + static_cast<std::ptrdiff_t>(outcome.sent),
                                packets.end());
        blocked_segment_ = segment;
        blocked_to_ = destination;
        // Set before the coroutine is spawned, and tested at the top of this method, so that only
        // one wait_writable at a time drains the stored packets.
        tx_blocked_ = true;
        spawn(strand_, wait_writable(shared_from_this()));
        return SendResult::Blocked;
    }
    if (outcome.error) {
        // Treated like packets lost on the way; QUIC recovers or times out.
        spdlog::debug("QUIC packets not sent error={}", outcome.error.message());
    }
    return SendResult::Sent;
}

// Drains the stored remainder, then lets the connections write again. The destination is copied
// once, as it cannot change while tx_blocked_ is set.
asio::awaitable<void> EndpointCore::wait_writable(std::shared_ptr<EndpointCore> self) {
    udp::endpoint to;
    std::memcpy(to.data(), self->blocked_to_.bytes.data(), self->blocked_to_.size);
    to.resize(self->blocked_to_.size);
    while (self->tx_blocked_) {
        // The first packet goes through an asynchronous send, which waits for room without the
        // chance of missing the moment it appears; the rest follow in batches.
        const std::size_t first = std::min(self->blocked_segment_, self->blocked_packets_.size());
        const auto sent = co_await self->socket_.async_send_to(
            asio::buffer(self->blocked_packets_.data(), first), to,
            asio::experimental::as_tuple(asio::use_awaitable));
        if (std::get<0>(sent) == asio::error::operation_aborted || !self->socket_.is_open()) {
            co_return;  // closed; nothing is sent any more
        }
        const ByteView rest = ByteView(self->blocked_packets_).subspan(first);
        const auto outcome = send_datagrams(self->socket_.native_handle(), self->blocked_to_, rest,
                                            self->blocked_segment_, self->batch_support_);
        if (outcome.would_block) {
            // Drops the packet sent asynchronously plus what the batch managed. With 3600 bytes
            // stored in 1200-byte segments and one more sent by the batch, 2400 go and the last
            // 1200 wait for the next turn.
            self->blocked_packets_.erase(
                self->blocked_packets_.begin(),
                self->blocked_packets_.begin() + static_cast<std::ptrdiff_t>(first + outcome.sent));
            continue;
        }
        self->blocked_packets_.clear();
        self->tx_blocked_ = false;
    }
    // Connections refused while the socket was full get their chance here. tx_blocked_ is already
    // clear, so a flush may fill the socket again and start a new wait; the copy protects the loop
    // from connections that end meanwhile.
    const auto connections = self->connections_;
    for (const auto& conn : connections) {
        conn->flush();
    }
}

// ---- connections ----

std::size_t EndpointCore::receive_memory() const {
    std::size_t total = 0;
    for (const auto& conn : connections_) {
        total += conn->receive_memory();
    }
    return total;
}

std::size_t EndpointCore::stream_count() const {
    std::size_t total = 0;
    for (const auto& conn : connections_) {
        total += conn->stream_count();
    }
    return total;
}

// One connection can be reached under several IDs. Each entry owns a reference, so the connection
// stays alive until its routes are removed; an ID that is already present is redirected to conn.
void EndpointCore::associate(std::string cid, const std::shared_ptr<ConnectionCore>& conn) {
    routes_[std::move(cid)] = conn;
}

void EndpointCore::dissociate(const std::string& cid) {
    routes_.erase(cid);
}

// Reports each connection at most once, guarded by handshake_reported. Failures are queued as a
// null connection, which accept() turns into ConnectFailed.
void EndpointCore::handshake_outcome(const std::shared_ptr<ConnectionCore>& conn) {
    if (conn->handshake_reported) {
        return;
    }
    conn->handshake_reported = true;
    if (closed_ || !accepting_) {
        return;
    }
    const bool established = conn->phase() == ConnectionCore::Phase::Established;
    if (!established) {
        spdlog::debug("QUIC handshake failed");
    }
    const auto served = std::count_if(attempts_.begin(), attempts_.end(),
                                      [](const Attempt& a) { return a.conn != nullptr; });
    // Queued successes are weighed against waiting acceptors. With one waiting and none queued, 0
    // >= 1 is false and the connection is queued; a second finishing before that acceptor resumes
    // gives 1 >= 1 and is closed. With nobody waiting, 0 >= 0 closes the first too.
    if (established && static_cast<std::size_t>(served) >= waiting_acceptors_) {
        // Nobody takes it: closed rather than kept, with whatever the peer sends meanwhile. (Not
        // from inside the handshake callback that brought us here.)
        spdlog::debug("QUIC connection not accepted; closed");
        asio::post(strand_, [conn] { conn->close(0, "not served"); });
        return;
    }
    attempts_.push_back({established ? conn : nullptr});
    attempts_changed_.notify();
}

void EndpointCore::connection_ended(ConnectionCore& conn, const std::vector<std::string>& cids) {
    for (const auto& cid : cids) {
        // The owner is checked because an ID may have been redirected to another connection, whose
        // route must survive.
        if (const auto it = routes_.find(cid); it != routes_.end() && it->second.get() == &conn) {
            routes_.erase(it);
        }
    }
    // This may release the last reference to conn, so conn is not used afterwards. The
    // notification lets close() recheck whether the list is empty.
    std::erase_if(connections_, [&](const auto& c) { return c.get() == &conn; });
    connections_changed_.notify();
}

// Each call takes one outcome from the front of the queue. The loop looks again after every
// wake-up, since another acceptor may have taken the outcome or the endpoint may have closed.
asio::awaitable<NetResult<std::shared_ptr<ConnectionCore>>> EndpointCore::accept() {
    const auto self = shared_from_this();
    for (;;) {
        if (!attempts_.empty()) {
            auto attempt = std::move(attempts_.front());
            attempts_.pop_front();
            // A connection can end between its handshake and this pickup; it is then reported as a
            // failed attempt rather than handed over dead.
            if (!attempt.conn || attempt.conn->ended_for_app()) {
                co_return std::unexpected(NetError{NetError::Kind::ConnectFailed, {}});
            }
            co_return attempt.conn;
        }
        if (closed_) {
            co_return std::unexpected(NetError{NetError::Kind::Closed, {}});
        }
        // Counted while waiting, also when the wait ends by cancellation.
        struct Waiting {
            std::size_t& count;
            explicit Waiting(std::size_t& c) : count(c) { ++count; }
            ~Waiting() { --count; }
        };
        // handshake_outcome reads this count to decide whether a new connection has a taker. It
        // drops only after the wait returns, so an acceptor that was notified but has not resumed
        // is still counted, along with the outcome queued for it.
        const Waiting waiting(waiting_acceptors_);
        co_await attempts_changed_.wait();
    }
}

// Yields the connection only once its handshake has succeeded. A peer address that cannot be
// converted for this socket fails at once with ConnectFailed.
asio::awaitable<NetResult<std::shared_ptr<ConnectionCore>>> EndpointCore::connect(
    udp::endpoint peer, identity::Fingerprint expected_host, std::string alpn) {
    const auto self = shared_from_this();
    const auto destination = address_for_socket(socket_, peer);
    if (closed_ || !destination) {
        co_return std::unexpected(NetError{NetError::Kind::ConnectFailed, {}});
    }
    auto conn = ConnectionCore::make_client(*this, *destination, expected_host, alpn);
    if (!conn) {
        co_return std::unexpected(conn.error());
    }
    // Listed before the first flush and the wait, so that a close() during the handshake reaches
    // this connection as well.
    connections_.push_back(*conn);
    (*conn)->flush();
    if (auto ready = co_await (*conn)->wait_handshake(); !ready) {
        co_return std::unexpected(ready.error());
    }
    co_return *conn;
}

// Closes gracefully: connections are told to close, then given up to kCloseLimit to end. A second
// call returns Idle immediately, even while the first is still waiting.
asio::awaitable<CloseOutcome> EndpointCore::close() {
    const auto self = shared_from_this();
    if (closed_) {
        co_return CloseOutcome::Idle;
    }
    closed_ = true;
    // The queue is emptied before acceptors are woken, so they find no outcome, see closed_ and
    // return Closed.
    attempts_.clear();
    attempts_changed_.notify();
    for (const auto& conn : std::vector(connections_)) {
        conn->close(0, "bye");
    }
    // Each connection ends by itself when its closing period is over.
    const auto deadline = Clock::now() + kCloseLimit;
    // Each ended connection causes one wake-up, so the list is checked again every time. The
    // result of the wait is ignored because the loop condition covers the deadline.
    while (!connections_.empty() && Clock::now() < deadline) {
        (void)co_await connections_changed_.wait_until(deadline);
    }
    const auto outcome = connections_.empty() ? CloseOutcome::Idle : CloseOutcome::TimeLimit;
    if (outcome == CloseOutcome::TimeLimit) {
        spdlog::debug("QUIC endpoint close: time limit reached connections={}",
                      connections_.size());
    }
    close_now();
    co_return outcome;
}

// Ends everything without waiting. It runs as the last step of close() and from the destructor of
// QuicEndpoint.
void EndpointCore::close_now() {
    closed_ = true;
    attempts_.clear();
    attempts_changed_.notify();
    for (const auto& conn : std::vector(connections_)) {
        conn->close(0, "bye");
        // end() follows close() directly, so the connection does not stay for its closing period.
        conn->end(EndCause::LocalClose);
    }
    routes_.clear();
    touched_.clear();
    std::error_code ignored;
    // Closing the socket cancels pending receives and sends, which lets the coroutines holding the
    // core finish.
    socket_.close(ignored);
}

}  // namespace detail

// ---- QuicEndpoint ----

QuicEndpoint::QuicEndpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

// The core can outlive this object through coroutines that share it, so it is shut down
// explicitly. The call runs on the current thread without switching to the strand.
QuicEndpoint::~QuicEndpoint() {
    core_->close_now();
}

void QuicEndpoint::set_expected_client(std::optional<identity::Fingerprint> fingerprint) {
    core_->set_expected_client(fingerprint);
}

void QuicEndpoint::accept_only_from(asio::ip::udp::endpoint peer,
                                    std::function<bool(ByteView datagram)> proves_peer,
                                    Bytes answer) {
    core_->accept_only_from(peer, std::move(proves_peer), std::move(answer));
}

// The connection to spare is identified by its core pointer; without one, every server-side
// connection is closed.
void QuicEndpoint::stop_accepting(const std::optional<QuicConnection>& keep) {
    core_->stop_accepting(keep ? keep->core().get() : nullptr);
}

asio::awaitable<NetResult<QuicConnection>> QuicEndpoint::accept_connection() {
    // Keeps the core alive if the endpoint is destroyed while this is suspended. An asio awaitable
    // starts only when awaited, so the endpoint itself must still exist at that point.
    const auto core = core_;
    auto conn = co_await core->accept();
    if (!conn) {
        co_return std::unexpected(conn.error());
    }
    co_return QuicConnection(std::move(*conn));
}

asio::awaitable<NetResult<QuicConnection>> QuicEndpoint::connect(
    asio::ip::udp::endpoint peer, identity::Fingerprint expected_host) {
    const auto core = core_;
    auto conn = co_await core->connect(peer, expected_host);
    if (!conn) {
        co_return std::unexpected(conn.error());
    }
    co_return QuicConnection(std::move(*conn));
}

asio::awaitable<CloseOutcome> QuicEndpoint::close() {
    const auto core = core_;
    co_return co_await core->close();
}

std::uint16_t QuicEndpoint::local_port() const {
    return core_->local_port();
}

// Everything that can be refused is checked before the core exists, so a failure leaves no
// coroutine running, and the socket, passed by value, closes on return.
NetResult<std::unique_ptr<QuicEndpoint>> create_endpoint(asio::any_io_executor strand,
                                                         asio::ip::udp::socket socket,
                                                         identity::IdentityPtr identity,
                                                         TransportOptions options) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (!ec) {
        // The batch calls work on the native handle and must report a full or empty socket instead
        // of blocking the strand.
        socket.non_blocking(true, ec);
    }
    if (ec) {
        return std::unexpected(NetError{NetError::Kind::Socket, ec.message()});
    }
    if (!identity) {
        return std::unexpected(NetError{NetError::Kind::Tls, {}});
    }
    auto credentials = tls::make_credentials(*identity);
    if (!credentials) {
        return std::unexpected(credentials.error());
    }
    std::unique_ptr<tls::KeyLog> key_log;
    // An empty path means no key log. If one is requested and cannot be opened, creation fails
    // rather than continuing without it.
    if (!options.key_log_file.empty()) {
        auto opened = tls::KeyLog::open(options.key_log_file);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        key_log = std::move(*opened);
    }
    auto core = std::make_shared<detail::EndpointCore>(std::move(strand), std::move(socket), local,
                                                       std::move(identity), std::move(options),
                                                       std::move(*credentials), std::move(key_log));
    core->start();
    return std::make_unique<QuicEndpoint>(std::move(core));
}

}  // namespace varnik::net
