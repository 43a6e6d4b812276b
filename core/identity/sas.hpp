#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "identity/identity.hpp"

namespace varnik::identity {

// Six decimal digits that both sides show; binds both fingerprints and the session id. The host
// fingerprint always comes first.
std::string short_authentication_string(const Fingerprint& host_fingerprint,
                                        const Fingerprint& viewer_fingerprint,
                                        std::span<const std::uint8_t, 16> session_id);

}  // namespace varnik::identity
