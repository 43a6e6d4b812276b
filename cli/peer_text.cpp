#include "peer_text.hpp"

#include "common/log.hpp"

namespace varnik::cli {

std::string escape_peer_text(std::string_view text) {
    // The same escaping as the core's log lines, so a peer's text reads alike in both.
    return log::escaped(text);
}

}  // namespace varnik::cli
