// varnik-cli: a headless host and viewer over the core library's C interface, and small tools
// for the unattended-access password and connection codes.

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "commands.hpp"
#include "exit_status.hpp"
#include "varnik/varnik_ffi.h"

int main(int argc, char** argv) {
    using namespace varnik::cli;

    CLI::App app{"Varnik peer-to-peer remote desktop, headless"};
    app.require_subcommand(1);
    int status = exit_ok;

    auto* version = app.add_subcommand("version", "Print the core library's version");
    version->callback([&] {
        auto text = varnik_core_version();
        std::cout << "varnik-cli " << std::string(text.ptr, text.len) << "\n";
    });
    add_session_commands(app, status);
    add_unattended_command(app, status);
    add_code_command(app, status);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        int rc = app.exit(error);
        return rc == 0 ? exit_ok : exit_usage;
    }
    return status;
}
