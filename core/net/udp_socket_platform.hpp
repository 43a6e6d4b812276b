#pragma once

// What the session socket needs from its system beyond Asio, one implementation per system. Kept
// free of Asio so that the Windows one compiles on its own against the Win32 headers.

#include <cstdint>
#include <system_error>

namespace varnik::net {

// On Windows an unconnected UDP socket reports an ICMP port-unreachable answer to an earlier
// datagram as an error (WSAECONNRESET) of its next receive. Hole punching and STUN send to
// candidates that may well be dead, and such a report would end them at the first one; this turns
// the reports off (SIO_UDP_CONNRESET). Linux reports nothing of the kind on an unconnected socket
// (without IP_RECVERR), so there it does nothing. `socket` is the native handle.
std::error_code ignore_unreachable_reports(std::uintptr_t socket);

}  // namespace varnik::net
