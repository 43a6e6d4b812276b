/*
 * Adds the "unattended" command with its status, set and clear subcommands to the command line.
 * Parsing runs the callback of the chosen subcommand, which calls the C interface and leaves the
 * exit status in the caller's variable. A new password comes from a file or from two matching
 * terminal entries before it is stored.
 */
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "exit_status.hpp"
#include "terminal.hpp"
#include "varnik/varnik_ffi.h"

namespace varnik::cli {
namespace {

// Reports a password operation's outcome; `done` is printed on success.
int report(const char* code, const char* done) {
    // The C calls return a null code for success, so any other pointer is an error to print and
    // map to an exit status.
    if (code == nullptr) {
        std::cout << done << "\n";
        return exit_ok;
    }
    std::cerr << "varnik-cli: " << message_for(code) << "\n";
    return exit_status_for(code);
}

int set_password(const std::string& password_file) {
    std::string password;
    if (!password_file.empty()) {
        auto line = read_first_line(password_file);
        if (!line) {
            std::cerr << "varnik-cli: cannot read the password from " << password_file << "\n";
            return exit_failure;
        }
        password = std::move(*line);
    } else {
        auto first = read_secret_from_terminal("New unattended-access password: ");
        if (!first) {
            std::cerr << "varnik-cli: no terminal to read the password from; "
                         "use --password-file\n";
            return exit_failure;
        }
        auto again = read_secret_from_terminal("Repeat the password: ");
        // A second entry that could not be read counts as a mismatch, so nothing is stored unless
        // both entries were read and are equal.
        if (!again || *again != *first) {
            std::cerr << "varnik-cli: the two passwords differ; nothing was changed\n";
            return exit_failure;
        }
        password = std::move(*first);
    }
    // VarnikStr only points at the characters, so password has to stay alive and unchanged until
    // the call returns.
    auto code = varnik_unattended_set_password(VarnikStr{password.data(), password.size()});
    return report(code, "unattended access enabled");
}

}  // namespace

// The callbacks keep a reference to status, so the caller's variable must outlive the parsing of
// app.
void add_unattended_command(CLI::App& app, int& status) {
    auto* unattended =
        app.add_subcommand("unattended", "Manage the unattended-access password of this device");
    unattended->require_subcommand(1);

    unattended->add_subcommand("status", "Tell whether a password is stored")->callback([&status] {
        std::cout << (varnik_unattended_is_enabled() ? "enabled" : "disabled") << "\n";
        status = exit_ok;
    });

    auto* set = unattended->add_subcommand(
        "set", "Store a new password, read from the terminal without echo or from a file");
    // Kept alive by the callback, which the application object owns.
    auto password_file = std::make_shared<std::string>();
    set->add_option("--password-file", *password_file,
                    "Read the password from the first line of this file ('-' = standard input)");
    // The option writes into the shared string during parsing, before this callback reads it; if
    // the option is absent the string stays empty and set_password prompts on the terminal.
    set->callback([&status, password_file] { status = set_password(*password_file); });

    unattended->add_subcommand("clear", "Remove the stored password")->callback([&status] {
        status = report(varnik_unattended_clear_password(), "unattended access disabled");
    });
}

}  // namespace varnik::cli
