#pragma once

#include <CLI/CLI.hpp>

namespace varnik::cli {

// Each adds one subcommand to `app`; when it runs, its exit status is stored in `status`.
void add_unattended_command(CLI::App& app, int& status);
void add_code_command(CLI::App& app, int& status);
void add_session_commands(CLI::App& app, int& status);

}  // namespace varnik::cli
