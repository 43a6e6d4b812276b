#pragma once

#include <string>
#include <string_view>

namespace varnik::cli {

// Exit statuses: 0 success, 1 a local failure (a file that cannot be read, no terminal),
// 2 bad usage, 10 + n for the session error code number n ("CONN_CODE_INVALID" = 10 …
// "UNKNOWN" = 36), 40 "PASSWORD_TOO_SHORT", 41 "PASSWORD_STORAGE_FAILED".
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

int exit_status_for(std::string_view code);

// The English sentence for an error code, as the user interface shows it; unknown codes are
// shown as "Unknown error (CODE)".
std::string message_for(std::string_view code);

// What a viewer is told instead of the network message when its search for the host heard
// nothing from it at all.
inline constexpr std::string_view host_unheard_message =
    "The host did not answer. The code may have been used already, or the host closed Varnik or "
    "cannot be reached from this network. Ask the host for a new code.";

}  // namespace varnik::cli
