#pragma once

// Unix programs beside a Windows test program under Wine: Wine starts a Unix executable named by
// a Z: path as a Unix process (without a handle to wait on), so a test hands it a shell command
// and waits for the file the command writes. The folder for such files is a Unix folder that
// run_under_wine.sh names in VARNIK_UNIX_SCRATCH.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace varnik::windows_testing {

struct ScratchFolder {
    std::string unix_path;          // as Unix programs see it
    std::filesystem::path windows;  // the same folder through Wine's Z: drive
};

// The scratch folder, or nothing when the program does not run under run_under_wine.sh.
std::optional<ScratchFolder> unix_scratch();

// Starts `/bin/sh -c command` as a Unix process; false when Wine did not start it. The command
// must not contain double quotes.
bool start_unix_shell(const std::string& command);

// Waits, at most `limit`, for `file` to exist, and returns its bytes.
std::optional<std::string> wait_for_file(const std::filesystem::path& file,
                                         std::chrono::milliseconds limit);

// Waits, at most `limit`, until `done` returns true, asking every 20 ms; the last answer of
// `done`.
template <typename Predicate>
bool wait_until(std::chrono::milliseconds limit, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        ::Sleep(20);
    }
    return true;
}

}  // namespace varnik::windows_testing
