#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "identity/identity.hpp"
#include "net/quic_stream.hpp"

// QUIC (RFC 9000) over the session's UDP socket, with TLS 1.3 pinned to device fingerprints. The
// host is the QUIC server, the viewer the client. Everything here runs on one strand, the
// session's: the endpoint's own tasks are started on it, and every operation must be called from
// it.
namespace varnik::net {

namespace detail {
class ConnectionCore;
class EndpointCore;
}  // namespace detail

// Durations of the transport; the defaults are the shipped values. Tests shorten them.
struct TransportOptions {
    // A connection ends when nothing arrives from the peer for this long.
    std::chrono::milliseconds idle_timeout{60'000};
    // A PING goes out whenever this long passes without sending; zero turns keep-alive off.
    std::chrono::milliseconds keep_alive{15'000};
    // An incoming unidirectional stream whose kind byte does not arrive within this is dropped.
    std::chrono::milliseconds kind_byte_wait{10'000};
    // For tests only: the file to which the secrets of every handshake are appended in the NSS
    // key-log format, so that a packet capture can be decrypted. Empty (the default) exports
    // nothing; a session never sets it.
    std::filesystem::path key_log_file;
};

// One established connection. A cheap handle, shared by the session's tasks; the endpoint owns
// the connection itself, and once the connection has ended every operation fails with `Closed`.
class QuicConnection {
  public:
    explicit QuicConnection(std::shared_ptr<detail::ConnectionCore> core);

    // SHA-256 of the peer's certificate as measured in the handshake.
    const identity::Fingerprint& peer_fingerprint() const;
    // The peer's address in canonical form.
    asio::ip::udp::endpoint remote_address() const;
    // Whether the connection has ended (closed by either side, idle, or endpoint closed).
    bool is_closed() const;
    // When a packet from the peer last arrived and was taken: any packet, so the keep-alive
    // PINGs of a quiet connection and their acknowledgements count.
    std::chrono::steady_clock::time_point last_received() const;
    // The state behind the handle.
    const std::shared_ptr<detail::ConnectionCore>& core() const { return core_; }

    // Opens a bidirectional stream, waiting while the peer allows no more.
    asio::awaitable<NetResult<BidiStream>> open_bidi();
    // The next bidirectional stream the peer opened; `Closed` when the connection ends.
    asio::awaitable<NetResult<BidiStream>> accept_bidi();
    // Opens a unidirectional stream without writing anything on it.
    asio::awaitable<NetResult<SendStream>> open_uni();
    // Opens a unidirectional stream and writes the kind byte and `header` first.
    asio::awaitable<NetResult<SendStream>> open_typed_stream(std::uint8_t kind, ByteView header);

    // Takes the peer's unidirectional streams that start with kind byte `kind` from now on.
    // Every other one is stopped as soon as its kind byte shows, so a peer cannot park data in
    // streams nobody reads.
    void take_stream_kind(std::uint8_t kind);
    // The next unidirectional stream the peer opened with a kind this side takes, its kind byte
    // already read (within the transport's `kind_byte_wait`); none once the connection is gone.
    // Streams wait in one bounded queue until taken; one beyond it is stopped.
    asio::awaitable<std::optional<IncomingStream>> accept_uni();

  private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

// How close_endpoint ended its wait.
enum class CloseOutcome {
    Idle,       // every connection finished its closing period
    TimeLimit,  // the 2 s limit ended the wait first
};

// The QUIC endpoint of one session, made on the session socket. Owns the socket, the
// connections and all their stream state; nothing of it outlives close_endpoint() or the
// destructor (which closes without waiting). Destroy it on its strand or after the run time has
// stopped.
class QuicEndpoint {
  public:
    QuicEndpoint(std::shared_ptr<detail::EndpointCore> core);
    ~QuicEndpoint();
    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;

    // Pins the viewer certificate the host accepts; empty admits any certificate. Takes effect
    // for handshakes that start after the call. Safe from any thread.
    void set_expected_client(std::optional<identity::Fingerprint> fingerprint);

    // Host: from now on a new connection is taken only from `peer` or from an address that has
    // sent a datagram for which `proves_peer` holds (a viewer's hole-punch probe; its sender
    // holds the invite). Each such datagram is answered with `answer` (the host's own probe), so
    // that a viewer whose punching started after the host's ended, or lost the host's three
    // confirmation probes, still completes it. Datagrams of other senders that would open a
    // connection are dropped without an answer; connections already under way are not affected.
    void accept_only_from(asio::ip::udp::endpoint peer,
                          std::function<bool(ByteView datagram)> proves_peer, Bytes answer = {});

    // Ends accepting: every connection but `keep` is closed (a second viewer, or a stranger
    // racing the first), queued outcomes are dropped, and later attempts are dropped unanswered.
    // The host calls it with the connection it serves; the viewer, which never accepts, with none.
    void stop_accepting(const std::optional<QuicConnection>& keep);

    // Host: the next connection attempt's outcome: a connection whose handshake finished, or
    // `ConnectFailed` for one that failed (call again for the next attempt); `Closed` once the
    // endpoint is closed.
    asio::awaitable<NetResult<QuicConnection>> accept_connection();

    // Viewer: connects to `peer`, accepting only the host certificate with `expected_host`.
    // `IdentityMismatch` when the handshake fails with a transport or TLS error (a certificate
    // with another fingerprint shows this way); `ConnectFailed` for anything else (timeout, the
    // peer's refusal to talk, an IPv6 peer on an IPv4-only socket, endpoint closed).
    asio::awaitable<NetResult<QuicConnection>> connect(asio::ip::udp::endpoint peer,
                                                       identity::Fingerprint expected_host);

    // Closes every connection with application error 0 and reason "bye", waits at most 2 s for
    // their closing periods to end, then closes the socket. As in any QUIC close, bytes written
    // but not yet sent are abandoned; a writer that needs them delivered awaits finish() first.
    asio::awaitable<CloseOutcome> close();

    std::uint16_t local_port() const;

    // The state behind the endpoint, for tests that need a lower level (a client offering
    // another protocol).
    detail::EndpointCore& core() { return *core_; }

  private:
    std::shared_ptr<detail::EndpointCore> core_;
};

// Makes the endpoint on `socket` (which it takes over, open and bound as it is) for `identity`.
// From then on only the endpoint reads the socket: it enlarges its buffers and, where the system
// offers it, has datagrams coalesced on receipt (udp_batch.hpp).
// `strand` is the session's strand. `Tls` when the identity cannot be loaded into TLS (or the key
// log cannot be opened), `Socket` when the socket has no local address.
NetResult<std::unique_ptr<QuicEndpoint>> create_endpoint(asio::any_io_executor strand,
                                                         asio::ip::udp::socket socket,
                                                         identity::IdentityPtr identity,
                                                         TransportOptions options = {});

inline asio::awaitable<CloseOutcome> close_endpoint(QuicEndpoint& endpoint) {
    return endpoint.close();
}
inline asio::awaitable<NetResult<QuicConnection>> accept_connection(QuicEndpoint& endpoint) {
    return endpoint.accept_connection();
}

}  // namespace varnik::net
