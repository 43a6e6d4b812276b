/*
 * Sets up GnuTLS for QUIC connections that authenticate peers by certificate fingerprint.
 * Credentials built from a device identity carry the verify callback; each session is then
 * configured for ngtcp2, given those credentials and tied to its HandshakeContext through the
 * session pointer. During the handshake the callbacks use that pointer to find the pinned
 * fingerprint and the optional key log. The context must therefore be filled in before the
 * handshake starts and stay alive as long as the session.
 */
#include "net/tls_gnutls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "common/crypto.hpp"
#include "common/log.hpp"

namespace varnik::net::tls {

namespace {

// TLS 1.3 only; suites and groups in our order of preference. Compatibility mode (fake
// ChangeCipherSpec) has no place in QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Borrows the bytes without copying, so they must outlive the datum. The const_cast is there
// because gnutls_datum_t has only a non-const pointer; it is meant for input that GnuTLS just
// reads.
gnutls_datum_t datum(ByteView bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// Called by GnuTLS once the peer's certificate message has arrived, on both sides. A non-zero
// result fails the handshake with a certificate error.
int verify_peer(gnutls_session_t session) {
    const auto* context = static_cast<const HandshakeContext*>(gnutls_session_get_ptr(session));
    const auto fingerprint = peer_fingerprint(session);
    // Comes before the pin test, so a peer without a certificate is refused even when pin_peer is
    // false.
    if (!fingerprint) {
        return GNUTLS_E_NO_CERTIFICATE_FOUND;
    }
    if (context->pin_peer && !crypto::constant_time_equal(*fingerprint, context->expected_peer)) {
        spdlog::debug("peer certificate rejected: fingerprint does not match");
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// The server refuses any client that did not offer our protocol; GnuTLS alone would let a client
// without the ALPN extension through.
int check_client_hello(gnutls_session_t session, unsigned int, unsigned int, unsigned int,
                       const gnutls_datum_t*) {
    // The comparison is with kAlpn, not with the alpn argument of make_session, so a server
    // session offering another protocol turns every client away here.
    return negotiated_our_alpn(session) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// GnuTLS calls this for each secret of the handshake as it is derived.
int write_key_log(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
    const auto* context = static_cast<const HandshakeContext*>(gnutls_session_get_ptr(session));
    // Without a key log this does nothing and still returns 0, which lets the handshake go on.
    if (context != nullptr && context->key_log != nullptr) {
        gnutls_datum_t client_random{};
        gnutls_datum_t server_random{};
        gnutls_session_get_random(session, &client_random, &server_random);
        context->key_log->write(label, ByteView(client_random.data, client_random.size),
                                ByteView(secret->data, secret->size));
    }
    return 0;
}

std::string hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const auto b : bytes) {
        // High nibble first: 0xA7 becomes "a7".
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0f];
    }
    return text;
}

}  // namespace

std::expected<std::unique_ptr<KeyLog>, NetError> KeyLog::open(const std::filesystem::path& file) {
    // Append mode keeps the lines that earlier sessions or other endpoints have written.
    std::ofstream out(file, std::ios::app);
    if (!out) {
        spdlog::warn("TLS key log cannot be opened path={}", file.string());
        return std::unexpected(NetError{NetError::Kind::Tls, {}});
    }
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<KeyLog>(new KeyLog(std::move(out)));
}

void KeyLog::write(std::string_view label, ByteView client_random, ByteView secret) {
    // One write per line, so that endpoints appending to the same file do not interleave.
    const std::string line =
        std::string(label) + ' ' + hex(client_random) + ' ' + hex(secret) + '\n';
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushed per line, so the secrets can be read while the connection is still running.
    out_.flush();
}

std::expected<Credentials, NetError> make_credentials(const identity::DeviceIdentity& identity) {
    gnutls_certificate_credentials_t raw = nullptr;
    if (gnutls_certificate_allocate_credentials(&raw) < 0) {
        return std::unexpected(NetError{NetError::Kind::Tls, {}});
    }
    // Takes ownership right after the allocation, so the error return below frees the credentials
    // too.
    Credentials credentials(raw);
    // Must be a named local: key_datum only points into it and is used by the call below.
    const Bytes key = identity::private_key_der_v1(identity);
    auto cert_datum = datum(identity.cert_der);
    auto key_datum = datum(key);
    // Success may be a positive index rather than 0, so only a negative result counts as an error.
    const int rv = gnutls_certificate_set_x509_key_mem2(credentials.get(), &cert_datum, &key_datum,
                                                        GNUTLS_X509_FMT_DER, nullptr, 0);
    if (key.empty() || rv < 0) {
        spdlog::warn("TLS credentials rejected error={}", gnutls_strerror(rv));
        return std::unexpected(NetError{NetError::Kind::Tls, {}});
    }
    // The function belongs to the credentials, so every session using them runs it; what differs
    // per connection comes from the session's context.
    gnutls_certificate_set_verify_function(credentials.get(), verify_peer);
    return credentials;
}

std::expected<Session, NetError> make_session(Side side,
                                              gnutls_certificate_credentials_t credentials,
                                              HandshakeContext* context, std::string_view alpn) {
    const bool server = side == Side::Server;
    gnutls_session_t raw = nullptr;
    if (gnutls_init(&raw, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS) < 0) {
        return std::unexpected(NetError{NetError::Kind::Tls, {}});
    }
    // From here on the unique_ptr frees the session on each early return; raw remains a plain
    // alias for the C calls.
    Session session(raw);
    const auto fail = [](const char* step, int rv) {
        spdlog::warn("TLS session setup failed step={} error={}", step, gnutls_strerror(rv));
        return std::unexpected(NetError{NetError::Kind::Tls, {}});
    };

    // Installs the ngtcp2 hooks that carry handshake data and secrets between GnuTLS and the QUIC
    // connection, in place of TLS records over a stream.
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                    : ngtcp2_crypto_gnutls_configure_client_session(raw);
    if (rv != 0) {
        return fail("quic", rv);
    }
    if ((rv = gnutls_priority_set_direct(raw, kPriority, nullptr)) < 0) {
        return fail("priority", rv);
    }
    if ((rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials)) < 0) {
        return fail("credentials", rv);
    }
    // verify_peer, write_key_log and ngtcp2 all read this pointer during the handshake. It must
    // not be null, as the next line already dereferences it.
    gnutls_session_set_ptr(raw, context);
    if (context->key_log != nullptr) {
        gnutls_session_set_keylog_function(raw, write_key_log);
    }

    auto protocol = datum(as_bytes(alpn));
    // Exactly one protocol is offered, and the mandatory flag makes a list without a match fail
    // instead of continuing without ALPN.
    if ((rv = gnutls_alpn_set_protocols(raw, &protocol, 1, GNUTLS_ALPN_MANDATORY)) < 0) {
        return fail("alpn", rv);
    }
    if (server) {
        // A client that sends no certificate fails the handshake, so the server has a fingerprint
        // to check.
        gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
        gnutls_certificate_send_x509_rdn_sequence(raw, 1);  // 1: send no names
        // Hooked after the ClientHello is processed, because the selected protocol is not known
        // before that.
        gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           check_client_hello);
    } else if ((rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, kServerName.data(),
                                            kServerName.size())) < 0) {
        return fail("server name", rv);
    }
    return session;
}

std::optional<identity::Fingerprint> peer_fingerprint(gnutls_session_t session) {
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    // Before the peer's certificate has arrived there is no chain, and the result is empty rather
    // than an error.
    if (chain == nullptr || count == 0) {
        return std::nullopt;
    }
    // The first entry is the peer's own certificate; any further ones play no part in the
    // fingerprint.
    return identity::fingerprint_of(ByteView(chain[0].data, chain[0].size));
}

std::string describe(gnutls_session_t session) {
    gnutls_datum_t alpn{};
    const bool has_alpn = gnutls_alpn_get_selected_protocol(session, &alpn) == 0;
    // GnuTLS returns a null name for an unknown or not yet negotiated value, and appending null to
    // a string would be undefined behaviour.
    const auto name = [](const char* text) { return text != nullptr ? text : "none"; };
    return std::string("version=") +
           name(gnutls_protocol_get_name(gnutls_protocol_get_version(session))) +
           " cipher=" + name(gnutls_cipher_get_name(gnutls_cipher_get(session))) +
           " group=" + name(gnutls_group_get_name(gnutls_group_get(session))) +
           " alpn=" + (has_alpn ? std::string(as_text(ByteView(alpn.data, alpn.size))) : "none");
}

bool negotiated_our_alpn(gnutls_session_t session) {
    gnutls_datum_t selected{};
    // A non-zero result means that no protocol was selected, which counts as a mismatch.
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
        return false;
    }
    return as_text(ByteView(selected.data, selected.size)) == kAlpn;
}

}  // namespace varnik::net::tls
