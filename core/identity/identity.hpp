#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "common/bytes.hpp"

namespace varnik::identity {

using Fingerprint = std::array<std::uint8_t, 32>;

// A device's long-lived Ed25519 key and the self-signed certificate made from it. The certificate
// is a pure function of the key, so the fingerprint is stable across runs. Immutable; shared
// read-only between the session and the transport configuration.
struct DeviceIdentity {
    Bytes key_der;   // PKCS#8 (RFC 5958 v2, with the public key), DER
    Bytes cert_der;  // self-signed X.509 v3, DER
    Fingerprint fingerprint{};
};

using IdentityPtr = std::shared_ptr<const DeviceIdentity>;

enum class Role { Host, Viewer };

// Key generation or certificate building failed.
struct IdentityError {};

// SHA-256 of a certificate's DER bytes.
Fingerprint fingerprint_of(ByteView cert_der);

std::expected<IdentityPtr, IdentityError> identity_from_key(ByteView key_der);
std::expected<IdentityPtr, IdentityError> create_identity();

// Loads the role's identity from the data folder, or makes (and, when possible, saves) a new one.
// A file that cannot be read, unprotected or parsed is replaced silently.
std::expected<IdentityPtr, IdentityError> load_or_create_identity(Role role, bool persist_identity);

// The same private key as a PKCS#8 v1 document (no public key), the only Ed25519 form that
// GnuTLS 3.7 imports; for loading the identity into a TLS credential. Empty if `key_der` is not
// the v2 document this module makes.
Bytes private_key_der_v1(const DeviceIdentity& identity);

// The content octets of a DER INTEGER holding the unsigned big-endian number `magnitude`: leading
// zero octets dropped, one zero octet kept in front of a set top bit, "00" for zero.
Bytes der_integer_content(ByteView magnitude);

// "identity-host.bin" / "identity-viewer.bin"
const char* identity_file_name(Role role);

}  // namespace varnik::identity
