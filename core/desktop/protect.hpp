#pragma once

#include <expected>
#include <string>

#include "common/bytes.hpp"

namespace varnik::desktop {

// The platform error behind a failed protection, for logs only.
struct ProtectError {
    std::string detail;
};

// Per-user data protection: the blob can be turned back only by the same user account on the
// same machine. Windows uses DPAPI; Linux uses an AEAD key kept with owner-only permissions in
// the user's data folder. Inputs longer than 4 294 967 295 bytes are refused.
std::expected<Bytes, ProtectError> protect_data(ByteView plain);
std::expected<Bytes, ProtectError> unprotect_data(ByteView blob);

}  // namespace varnik::desktop
