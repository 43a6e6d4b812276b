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

}  // namespace varnik::cli
