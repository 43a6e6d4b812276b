/*
 * Turns a session error into a text for the log and into the code the user interface sees. Both
 * public functions visit the same variant: network and code errors answer for themselves, while
 * the session's own failures go through the two switches here. The text and the code are chosen
 * separately, so a new SessionFailure needs a case in each switch.
 */
#include "session/session_error.hpp"

namespace varnik::session {
namespace {

std::string failure_text(SessionFailure failure) {
    switch (failure) {
        case SessionFailure::ProtocolViolation:
            return "the other side broke the protocol";
        case SessionFailure::Timeout:
            return "the operation timed out";
        case SessionFailure::Closed:
            return "the session was closed";
        case SessionFailure::IncompatibleVersion:
            return "the other side runs an incompatible version";
        case SessionFailure::NoReachableAddress:
            return "no reachable address was found on this device";
    }
    return "the session failed";
}

ErrorCode failure_code(SessionFailure failure) {
    switch (failure) {
        case SessionFailure::Timeout:
            return ErrorCode::ConnTimeout;
        case SessionFailure::Closed:
            return ErrorCode::ConnLost;
        case SessionFailure::IncompatibleVersion:
            return ErrorCode::ConnVersionIncompatible;
        case SessionFailure::NoReachableAddress:
            return ErrorCode::ConnNatTraversalFailed;
        // A broken protocol has no code of its own and shares InternalError with values outside
        // the enumeration; only the text tells them apart.
        case SessionFailure::ProtocolViolation:
            break;
    }
    return ErrorCode::InternalError;
}

// Merges several lambdas into one visitor. The using line puts their call operators into one
// overload set; without it the call would be ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// An alternative added to SessionError that no lambda accepts stops this from compiling.
std::string to_text(const SessionError& error) {
    return std::visit(Overloaded{[](const net::NetError& e) { return e.text(); },
                                 [](codes::CodeError e) { return std::string(codes::to_text(e)); },
                                 [](const SocketFailure& e) { return "socket error: " + e.detail; },
                                 [](SessionFailure e) { return failure_text(e); }},
                      error);
}

ErrorCode to_code(const SessionError& error) {
    return std::visit(Overloaded{[](const net::NetError& e) { return e.code(); },
                                 [](codes::CodeError e) { return codes::to_code(e); },
                                 [](const SocketFailure&) { return ErrorCode::InternalError; },
                                 [](SessionFailure e) { return failure_code(e); }},
                      error);
}

}  // namespace varnik::session
