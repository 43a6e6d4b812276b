#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.hpp"

namespace varnik::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Fills `out` from the operating system's cryptographic random source.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);

Sha256Digest sha256(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// Compares every byte whatever the earlier bytes were; false for different lengths.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace varnik::crypto
