#include "common/crypto.hpp"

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
