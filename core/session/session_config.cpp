/*
 * Supplies the STUN servers a session configuration uses unless given others.
 */
#include "session/session_config.hpp"

namespace varnik::session {

std::vector<std::string> default_stun_servers() {
    return {"stun.l.google.com:19302", "stun1.l.google.com:19302", "stun.cloudflare.com:3478"};
}

}  // namespace varnik::session
