/*
 * Wraps GnuTLS for random bytes, SHA-256 and HMAC-SHA-256, and adds a comparison that does not
 * stop at the first difference. Input that arrives in pieces goes through a Sha256 object: create,
 * update as often as needed, then finish. The object owns its library handle, and one that has
 * been moved from holds null and must not be updated or finished.
 */
#include "common/crypto.hpp"

#include <utility>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace varnik::crypto {

bool random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) {
        return true;
    }
    return gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size()) == 0;
}

Sha256Digest sha256(ByteView data) {
    Sha256Digest digest{};
    // Cannot fail for a built-in algorithm and in-memory input.
    gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest.data());
    return digest;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    Sha256Digest mac{};
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(),
                     mac.data());
    return mac;
}

std::optional<Sha256> Sha256::create() {
    gnutls_hash_hd_t handle = nullptr;
    if (gnutls_hash_init(&handle, GNUTLS_DIG_SHA256) != 0) {
        return std::nullopt;
    }
    return Sha256(static_cast<void*>(handle));
}

Sha256::Sha256(Sha256&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            // Frees the handle being replaced, which would otherwise leak; the null output
            // discards its unfinished digest.
            gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(handle_), nullptr);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Sha256::~Sha256() {
    if (handle_ != nullptr) {
        gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(handle_), nullptr);
    }
}

void Sha256::update(ByteView data) {
    // Hashing memory with a built-in algorithm does not fail once the handle exists.
    if (!data.empty()) {
        gnutls_hash(static_cast<gnutls_hash_hd_t>(handle_), data.data(), data.size());
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    // gnutls_hash_output also resets the state for the next message.
    gnutls_hash_output(static_cast<gnutls_hash_hd_t>(handle_), digest.data());
    return digest;
}

// Differences are collected over the full length, and volatile keeps the compiler from cutting the
// loop short. Unequal lengths return at once, so the length itself is not hidden.
bool constant_time_equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) {
        return false;
    }
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = diff | (a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace varnik::crypto
