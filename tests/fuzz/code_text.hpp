#pragma once

// The text form of a code around any payload (prefix, base 32 with dashes, CRC-32), so that the
// payload target reaches the payload parser past the checksum. Mirrors the encoder in codes.cpp.

#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

#include "common/bytes.hpp"

namespace varnik::fuzz {

inline std::string wrap_code_payload(std::string_view prefix, varnik::ByteView payload) {
    constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    varnik::Bytes bytes(payload.begin(), payload.end());
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(crc32_z(0, nullptr, 0), payload.data(), payload.size()));
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
    std::string text(prefix);
    std::uint32_t bits = 0;
    int bit_count = 0;
    std::size_t chars = 0;
    auto put = [&](std::uint32_t value) {
        if (chars++ % 5 == 0) {
            text.push_back('-');
        }
        text.push_back(alphabet[value & 0x1f]);
    };
    for (std::uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        bit_count += 8;
        while (bit_count >= 5) {
            bit_count -= 5;
            put(bits >> bit_count);
        }
        bits &= (1u << bit_count) - 1;
    }
    if (bit_count > 0) {
        put(bits << (5 - bit_count));
    }
    return text;
}

// The payload inside a code's text as the encoder wrote it (prefix, then base 32 groups), without
// its CRC; for the seed writer.
inline varnik::Bytes unwrap_code_payload(std::string_view text, std::string_view prefix) {
    constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    varnik::Bytes bytes;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : text.substr(prefix.size())) {
        const auto value = alphabet.find(c);
        if (value == std::string_view::npos) {
            continue;  // the dashes
        }
        bits = (bits << 5) | static_cast<std::uint32_t>(value);
        bit_count += 5;
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
        }
        bits &= (1u << bit_count) - 1;
    }
    bytes.resize(bytes.size() - 4);
    return bytes;
}

}  // namespace varnik::fuzz
