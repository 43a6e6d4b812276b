#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnik::cli {

// Reads one line from the controlling terminal with echo off, after showing `prompt` there.
// Nothing when there is no terminal.
std::optional<std::string> read_secret_from_terminal(const std::string& prompt);

// The first line of a file ("-" = standard input) without its line ending.
std::optional<std::string> read_first_line(const std::filesystem::path& path);

}  // namespace varnik::cli
