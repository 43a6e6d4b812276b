/*
 * Ignores the handle and reports success, so callers need no special case.
 */
#include "net/udp_socket_platform.hpp"

namespace varnik::net {

std::error_code ignore_unreachable_reports(std::uintptr_t) {
    return {};
}

}  // namespace varnik::net
