#pragma once

#include <string>
#include <variant>

#include "codes/codes.hpp"
#include "common/error_code.hpp"
#include "net/net_error.hpp"

namespace varnik::session {

// Failures of the session itself, beside the network and code errors it passes on.
enum class SessionFailure {
    ProtocolViolation,    // "the other side broke the protocol"
    Timeout,              // "the operation timed out"
    Closed,               // "the session was closed"
    IncompatibleVersion,  // "the other side runs an incompatible version"
    NoReachableAddress,   // "no reachable address was found on this device"
};

// A socket error of the session, with the system's text.
struct SocketFailure {
    std::string detail;
};

// The error of a host or viewer session.
using SessionError = std::variant<net::NetError, codes::CodeError, SocketFailure, SessionFailure>;

std::string to_text(const SessionError& error);

// The code the user interface sees for a session that failed with `error`.
ErrorCode to_code(const SessionError& error);

}  // namespace varnik::session
