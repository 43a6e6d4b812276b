/*
 * Compares the first argument after the program's name with each command word exactly, case
 * included.
 */
#include "command_line.hpp"

namespace varnik::service {

Command parse_command(std::span<const char* const> arguments) {
    // The null check must come first: a string_view cannot be built from null.
    if (arguments.size() < 2 || arguments[1] == nullptr) {
        return Command::usage;
    }
    const std::string_view first = arguments[1];
    if (first == "install") {
        return Command::install;
    }
    if (first == "uninstall") {
        return Command::uninstall;
    }
    if (first == "--service") {
        return Command::run_service;
    }
    return Command::usage;
}

}  // namespace varnik::service
