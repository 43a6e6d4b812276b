/*
 * Turns textual error codes into what the command line reports: a number for scripts and an
 * English sentence for people. Both functions take the same code strings, so a caller can print
 * `message_for(code)` and exit with `exit_status_for(code)` for one failure. Neither keeps state.
 */
#include "exit_status.hpp"

#include <array>
#include <utility>

#include "common/error_code.hpp"

namespace varnik::cli {

int exit_status_for(std::string_view code) {
    // The two password codes get fixed statuses and must be matched before the general rule, which
    // would otherwise number them by whatever the session error lookup returns.
    if (code == password_too_short_code) {
        return 40;
    }
    if (code == password_storage_failed_code) {
        return 41;
    }
    // Number 0 gives 10 and number 26 gives 36, so the general range stays below 40 as long as the
    // session codes have no number above 29.
    return 10 + static_cast<int>(error_code_from_text(code));
}

std::string message_for(std::string_view code) {
    // The array size must equal the number of entries. Too small does not compile; too large
    // leaves empty pairs at the end, and an empty code would then match one and give an empty
    // message.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> messages = {{
        {"CONN_CODE_INVALID", "The code is wrong or incomplete."},
        {"CONN_CODE_EXPIRED", "The code has expired; get a new one."},
        {"CONN_CODE_USED", "This code has already been used."},
        {"CONN_VERSION_INCOMPATIBLE", "The two app versions are not compatible."},
        {"CONN_TIMEOUT", "The other side did not answer in time."},
        {"CONN_NAT_TRAVERSAL_FAILED",
         "A direct connection is not possible on this network. Use a virtual network (such as "
         "Radmin VPN) or give the answer code to the host."},
        {"CONN_PEER_REJECTED", "The host rejected the request."},
        {"CONN_PEER_BUSY", "The host is in another session."},
        {"CONN_IDENTITY_MISMATCH",
         "The other side does not match the code; it may have been tampered with."},
        {"CONN_LOST", "The connection was lost."},
        {"FILE_REJECTED", "The other side declined the file."},
        {"FILE_TOO_LARGE", "The file is larger than the allowed size."},
        {"FILE_HASH_MISMATCH", "The file arrived damaged and was discarded."},
        {"FILE_NAME_INVALID", "The file name is not allowed."},
        {"FILE_PERMISSION_DENIED", "File transfer is not allowed in this session."},
        {"FILE_CANCELLED", "The transfer was cancelled."},
        {"FILE_IO", "The file could not be read or saved."},
        {"FILE_TRANSFER_FAILED", "The file transfer failed."},
        {"INTERNAL_ERROR", "An internal error occurred."},
        {"PASSWORD_TOO_SHORT", "Use at least 8 characters."},
        {"PASSWORD_STORAGE_FAILED", "The password could not be saved."},
    }};
    for (const auto& [known, text] : messages) {
        if (known == code) {
            return std::string(text);
        }
    }
    // "UNKNOWN" has no entry either, so it comes out as "Unknown error (UNKNOWN)".
    return "Unknown error (" + std::string(code) + ")";
}

}  // namespace varnik::cli
