// clang-format off
#include <winsock2.h>
#include <mswsock.h>
// clang-format on

#include "net/udp_socket_platform.hpp"

namespace varnik::net {

// With these reports on, an ICMP port unreachable answer to an earlier send makes a later receive
// on the same socket fail with WSAECONNRESET.
std::error_code ignore_unreachable_reports(std::uintptr_t socket) {
    BOOL report = FALSE;
    DWORD returned = 0;
    if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_UDP_CONNRESET, &report, sizeof report, nullptr,
                   0, &returned, nullptr, nullptr) == SOCKET_ERROR) {
        return std::error_code(::WSAGetLastError(), std::system_category());
    }
    return {};
}

}  // namespace varnik::net
