#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace varnik::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Fills `out` from the operating system's cryptographic random source.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);

Sha256Digest sha256(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// SHA-256 over data that arrives piece by piece (a file read or received in chunks). Move-only;
// `finish` yields the digest of everything added since creation or the previous `finish` and
// starts over.
class Sha256 {
  public:
    // Nothing when the library cannot set up the computation (out of memory).
    static std::optional<Sha256> create();

    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(ByteView data);
    Sha256Digest finish();

  private:
    explicit Sha256(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;  // gnutls_hash_hd_t
};

// Compares every byte whatever the earlier bytes were; false for different lengths.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace varnik::crypto
