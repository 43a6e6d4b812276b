#pragma once
// The service's command line: the first argument alone chooses what to do.

#include <span>
#include <string_view>

namespace varnik::service {

enum class Command { install, uninstall, run_service, usage };

inline constexpr std::string_view usage_line = "usage: varnik-service install | uninstall";

// Exit statuses.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;  // after the error's text on standard error
inline constexpr int exit_usage = 2;    // after the usage line on standard error

// "install", "uninstall" or "--service" as the first argument after the program's name;
// anything else, or nothing, asks for the usage line. Later arguments are not looked at.
Command parse_command(std::span<const char* const> arguments);

}  // namespace varnik::service
