/*
 * Builds SessionErrors from four kinds of source (network errors, code errors, socket failures and
 * session failures) and compares two conversions of each with fixed strings. to_text gives the
 * English sentence, while to_code followed by varnik::to_text gives the code. All rows run in a
 * single test with non-fatal checks, so one wrong row does not hide the others. A deliberate
 * change of a wording or a code has to be made in this table as well.
 */
#include "session/session_error.hpp"

#include <gtest/gtest.h>

namespace varnik::session {
namespace {

using Kind = net::NetError::Kind;

// The error member is initialised directly from the source's own type, so the table compiles only
// while each of those types converts to SessionError implicitly.
struct MappingCase {
    SessionError error;
    std::string text;
    std::string code;
};

// Every row of the failure mapping: the English text a log shows and the code the user sees.
TEST(SessionErrorMapping, EveryFailureHasItsTextAndCode) {
    // The MalformedMessage, Socket and SocketFailure rows carry a detail, which must reappear
    // unchanged after the colon in the expected text.
    const MappingCase cases[] = {
        {net::NetError{Kind::MalformedMessage, "frame is too large: 1048577 bytes"},
         "a malformed message was received: frame is too large: 1048577 bytes", "INTERNAL_ERROR"},
        {net::NetError{Kind::Identity, ""}, "the device identity could not be created",
         "INTERNAL_ERROR"},
        {net::NetError{Kind::Tls, ""}, "the TLS configuration is invalid", "INTERNAL_ERROR"},
        {net::NetError{Kind::Socket, "Address already in use"},
         "a socket error occurred: Address already in use", "INTERNAL_ERROR"},
        {net::NetError{Kind::StunNoAnswer, ""}, "the STUN server did not answer",
         "CONN_NAT_TRAVERSAL_FAILED"},
        {net::NetError{Kind::DirectFailed, ""}, "a direct connection could not be established",
         "CONN_NAT_TRAVERSAL_FAILED"},
        {net::NetError{Kind::ConnectFailed, ""}, "the connection could not be established",
         "CONN_NAT_TRAVERSAL_FAILED"},
        {net::NetError{Kind::IdentityMismatch, ""}, "the peer identity does not match the code",
         "CONN_IDENTITY_MISMATCH"},
        {net::NetError{Kind::Timeout, ""}, "the operation timed out", "CONN_TIMEOUT"},
        {net::NetError{Kind::Closed, ""}, "the connection was closed", "CONN_LOST"},
        {codes::CodeError::Malformed, "the code is malformed", "CONN_CODE_INVALID"},
        {codes::CodeError::Expired, "the code has expired", "CONN_CODE_EXPIRED"},
        {codes::CodeError::Incompatible, "the code was made by an incompatible version",
         "CONN_VERSION_INCOMPATIBLE"},
        {codes::CodeError::RandomFailed, "the system random source failed", "INTERNAL_ERROR"},
        {SocketFailure{"Network is unreachable"}, "socket error: Network is unreachable",
         "INTERNAL_ERROR"},
        {SessionFailure::ProtocolViolation, "the other side broke the protocol", "INTERNAL_ERROR"},
        {SessionFailure::Timeout, "the operation timed out", "CONN_TIMEOUT"},
        {SessionFailure::Closed, "the session was closed", "CONN_LOST"},
        {SessionFailure::IncompatibleVersion, "the other side runs an incompatible version",
         "CONN_VERSION_INCOMPATIBLE"},
        {SessionFailure::NoReachableAddress, "no reachable address was found on this device",
         "CONN_NAT_TRAVERSAL_FAILED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_text(c.error), c.text);
        // Many rows share a code such as INTERNAL_ERROR, so the row's text is printed to tell
        // which one failed.
        EXPECT_EQ(varnik::to_text(to_code(c.error)), c.code) << c.text;
    }
}

}  // namespace
}  // namespace varnik::session
