#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnik {

// The codes in which failures reach the user interface and travel on the wire. The order is the
// value order and must not change.
enum class ErrorCode : std::uint8_t {
    ConnCodeInvalid,
    ConnCodeExpired,
    ConnCodeUsed,
    ConnVersionIncompatible,
    ConnTimeout,
    ConnNatTraversalFailed,
    ConnPeerRejected,
    ConnPeerBusy,
    ConnIdentityMismatch,
    ConnLost,
    AuthPasswordInvalid,
    AuthLockedOut,
    CapturePermissionDenied,
    CaptureUnavailable,
    InputPermissionDenied,
    InputUnsupported,
    CodecUnavailable,
    FileTransferFailed,
    InternalError,
    FileRejected,
    FileTooLarge,
    FileHashMismatch,
    FileNameInvalid,
    FilePermissionDenied,
    FileCancelled,
    FileIo,
    Unknown,
};

inline constexpr std::size_t error_code_count = 27;

// "CONN_LOST", "INTERNAL_ERROR", ...
std::string_view to_text(ErrorCode code);

// Exact, case-sensitive match against the 26 named codes; anything else, including the text
// "UNKNOWN" itself, becomes ErrorCode::Unknown.
ErrorCode error_code_from_text(std::string_view text);

// The two codes of the unattended-access password operations; they are not session codes.
inline constexpr std::string_view password_too_short_code = "PASSWORD_TOO_SHORT";
inline constexpr std::string_view password_storage_failed_code = "PASSWORD_STORAGE_FAILED";

}  // namespace varnik
