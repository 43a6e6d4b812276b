/*
 * Hashes a fixed label, both fingerprints and the session id with SHA-256 and reduces the first
 * four digest bytes to six decimal digits.
 */
#include "identity/sas.hpp"

#include <cstdio>
#include <string_view>

#include "common/crypto.hpp"

namespace varnik::identity {
namespace {

// Opens the hashed message; both sides must use the same ten bytes.
constexpr std::string_view label = "VARNIK-SAS";
static_assert(label.size() == 10);

}  // namespace

std::string short_authentication_string(const Fingerprint& host_fingerprint,
                                        const Fingerprint& viewer_fingerprint,
                                        std::span<const std::uint8_t, 16> session_id) {
    Bytes message;
    message.reserve(label.size() + 2 * host_fingerprint.size() + session_id.size());
    // Every part has a fixed length, 10 + 32 + 32 + 16 = 90 bytes, so the message is unambiguous
    // without separators.
    message.insert(message.end(), label.begin(), label.end());
    message.insert(message.end(), host_fingerprint.begin(), host_fingerprint.end());
    message.insert(message.end(), viewer_fingerprint.begin(), viewer_fingerprint.end());
    message.insert(message.end(), session_id.begin(), session_id.end());

    auto digest = crypto::sha256(message);
    // Shifts give the same number whatever the machine's byte order.
    std::uint32_t value = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    char text[8];
    // Zero padding keeps six digits: bytes 00 0f 42 47 are 1000007, which leaves 7 and gives
    // "000007".
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000));
    return text;
}

}  // namespace varnik::identity
