/*
 * Translates error codes to text and back through one table, whose position is the numeric value
 * of the code.
 */
#include "common/error_code.hpp"

#include <array>

namespace varnik {
namespace {

// The entries must stand in the enum's order. The array size is fixed, so a missing entry would
// still compile and leave an empty text at the end.
constexpr std::array<std::string_view, error_code_count> names = {
    "CONN_CODE_INVALID",
    "CONN_CODE_EXPIRED",
    "CONN_CODE_USED",
    "CONN_VERSION_INCOMPATIBLE",
    "CONN_TIMEOUT",
    "CONN_NAT_TRAVERSAL_FAILED",
    "CONN_PEER_REJECTED",
    "CONN_PEER_BUSY",
    "CONN_IDENTITY_MISMATCH",
    "CONN_LOST",
    "AUTH_PASSWORD_INVALID",
    "AUTH_LOCKED_OUT",
    "CAPTURE_PERMISSION_DENIED",
    "CAPTURE_UNAVAILABLE",
    "INPUT_PERMISSION_DENIED",
    "INPUT_UNSUPPORTED",
    "CODEC_UNAVAILABLE",
    "FILE_TRANSFER_FAILED",
    "INTERNAL_ERROR",
    "FILE_REJECTED",
    "FILE_TOO_LARGE",
    "FILE_HASH_MISMATCH",
    "FILE_NAME_INVALID",
    "FILE_PERMISSION_DENIED",
    "FILE_CANCELLED",
    "FILE_IO",
    "UNKNOWN",
};

}  // namespace

std::string_view to_text(ErrorCode code) {
    auto index = static_cast<std::size_t>(code);
    // A number beyond the enum, such as 200, gives the last entry, "UNKNOWN", instead of reading
    // past the table.
    return index < names.size() ? names[index] : names.back();
}

ErrorCode error_code_from_text(std::string_view text) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] == text) {
            return static_cast<ErrorCode>(i);
        }
    }
    return ErrorCode::Unknown;
}

}  // namespace varnik
