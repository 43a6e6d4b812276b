#pragma once

#include <string>

#include "identity/codes.hpp"

namespace varnik::identity {

// Six decimal digits that both sides show; binds both fingerprints and the session id. The host
// fingerprint always comes first.
std::string short_authentication_string(const Fingerprint& host_fingerprint,
                                        const Fingerprint& viewer_fingerprint,
                                        const SessionId& session_id);

}  // namespace varnik::identity
