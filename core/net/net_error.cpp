/*
 * Turns a network error into a sentence for people and into the coarser error code of the wider
 * program. Both switches name every kind and have no default branch, so a compiler that checks
 * enum switches can point at a kind added later.
 */
#include "net/net_error.hpp"

namespace varnik::net {

std::string NetError::text() const {
    switch (kind) {
        case Kind::MalformedMessage:
            return "a malformed message was received: " + detail;
        case Kind::Identity:
            return "the device identity could not be created";
        case Kind::Tls:
            return "the TLS configuration is invalid";
        case Kind::Socket:
            return "a socket error occurred: " + detail;
        case Kind::StunNoAnswer:
            return "the STUN server did not answer";
        case Kind::DirectFailed:
            return "a direct connection could not be established";
        case Kind::ConnectFailed:
            return "the connection could not be established";
        case Kind::IdentityMismatch:
            return "the peer identity does not match the code";
        case Kind::Timeout:
            return "the operation timed out";
        case Kind::Closed:
            return "the connection was closed";
    }
    // Reached only when kind holds a value outside the enumerators.
    return "unknown network error";
}

ErrorCode NetError::code() const {
    // Several kinds share a code: StunNoAnswer, DirectFailed and ConnectFailed all become
    // ConnNatTraversalFailed, so only text() still tells them apart.
    switch (kind) {
        case Kind::StunNoAnswer:
        case Kind::DirectFailed:
        case Kind::ConnectFailed:
            return ErrorCode::ConnNatTraversalFailed;
        case Kind::IdentityMismatch:
            return ErrorCode::ConnIdentityMismatch;
        case Kind::Timeout:
            return ErrorCode::ConnTimeout;
        case Kind::Closed:
            return ErrorCode::ConnLost;
        case Kind::MalformedMessage:
        case Kind::Identity:
        case Kind::Tls:
        case Kind::Socket:
            return ErrorCode::InternalError;
    }
    return ErrorCode::InternalError;
}

}  // namespace varnik::net
