#pragma once

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "identity/identity.hpp"
#include "net/net_error.hpp"

// The TLS 1.3 side of the QUIC transport, on GnuTLS: credentials from a device identity, the
// per-connection session wired to ngtcp2, and the only trust rule there is: SHA-256 of the peer's
// end-entity certificate DER equals the pinned fingerprint. No certificate authority, no name, no
// date is looked at; the handshake signature is still checked by GnuTLS against that certificate.
namespace varnik::net::tls {

inline constexpr std::string_view kAlpn = "varnik/1";
inline constexpr std::string_view kServerName = "varnik";

enum class Side { Client, Server };

struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_t credentials) const {
        gnutls_certificate_free_credentials(credentials);
    }
};
using Credentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

struct SessionDeleter {
    void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// Appends the secrets of every handshake to a file in the NSS key-log format (the one
// SSLKEYLOGFILE names), so that a dissector can decrypt a capture. For tests only: whoever reads
// the file can read the session.
class KeyLog {
  public:
    // `Tls` when the file cannot be opened for appending.
    static std::expected<std::unique_ptr<KeyLog>, NetError> open(const std::filesystem::path& file);

    // One line: "<label> <client random> <secret>", both in hex.
    void write(std::string_view label, ByteView client_random, ByteView secret);

  private:
    explicit KeyLog(std::ofstream out) : out_(std::move(out)) {}
    std::ofstream out_;
};

// What the TLS callbacks of one handshake reach through the session pointer. ngtcp2's crypto layer
// reads the same pointer as an ngtcp2_crypto_conn_ref, so that member must come first.
struct HandshakeContext {
    ngtcp2_crypto_conn_ref conn_ref{};
    bool pin_peer = false;  // false: any certificate is accepted (host without an answer code)
    identity::Fingerprint expected_peer{};
    KeyLog* key_log = nullptr;  // null: secrets stay secret
};
static_assert(std::is_standard_layout_v<HandshakeContext>);

// The identity's certificate and key, with our verify function attached. `Tls` when GnuTLS
// refuses the key or certificate.
std::expected<Credentials, NetError> make_credentials(const identity::DeviceIdentity& identity);

// A TLS 1.3-only session for one QUIC connection: cipher suites AES-256-GCM, AES-128-GCM,
// ChaCha20-Poly1305 and groups X25519, P-256, P-384 in that order of preference, ALPN exactly
// `alpn`, no session tickets. The client sends server name "varnik"; the server requires a client
// certificate and suggests no names. `context` (and its key log) must outlive the session.
std::expected<Session, NetError> make_session(Side side,
                                              gnutls_certificate_credentials_t credentials,
                                              HandshakeContext* context,
                                              std::string_view alpn = kAlpn);

// SHA-256 of the first certificate the peer presented, once it has presented one.
std::optional<identity::Fingerprint> peer_fingerprint(gnutls_session_t session);

// "version=… cipher=… group=… alpn=…" of a finished handshake, for the diagnostic log.
std::string describe(gnutls_session_t session);

// Whether the handshake selected exactly our application protocol.
bool negotiated_our_alpn(gnutls_session_t session);

}  // namespace varnik::net::tls
