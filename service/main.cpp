// varnik_service: installs, removes or runs the host service that keeps the desktop app running
// for the user at the console.

#include <cstdio>
#include <span>

#include "command_line.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
    using namespace varnik::service;
    switch (parse_command(std::span<const char* const>(argv, std::size_t(argc)))) {
        case Command::install:
            return install_service();
        case Command::uninstall:
            return uninstall_service();
        case Command::run_service:
            return run_service();
        case Command::usage:
            break;
    }
    std::fprintf(stderr, "%.*s\n", int(usage_line.size()), usage_line.data());
    return exit_usage;
}
