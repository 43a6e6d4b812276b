/*
 * Runs a shell command beside a Windows test and brings its output back through a shared folder.
 * The caller builds the command with the folder's Unix path, starts it, then polls the Windows
 * path, since a file appearing is what signals completion.
 */
#include "support/unix_helper.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace varnik::windows_testing {

std::optional<ScratchFolder> unix_scratch() {
    const char* value = std::getenv("VARNIK_UNIX_SCRATCH");
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    // "/tmp/x" becomes "Z:/tmp/x"; the leading slash checked above makes the plain join an
    // absolute path.
    ScratchFolder folder{value, std::filesystem::path(std::string("Z:") + value)};
    std::error_code error;
    if (!std::filesystem::is_directory(folder.windows, error)) {
        return std::nullopt;
    }
    return folder;
}

bool start_unix_shell(const std::string& command) {
    std::wstring line = L"Z:\\bin\\sh -c \"";
    // The command is ASCII or UTF-8; Wine hands the Unix process UTF-8 again.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, command.data(),
                                             static_cast<int>(command.size()), nullptr, 0);
    // The explicit size keeps a terminator out of length, so the closing quote directly follows
    // the command.
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, command.data(), static_cast<int>(command.size()), wide.data(),
                          length);
    line += wide;
    line += L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may modify the command line, hence the writable buffer.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    // A Unix process comes without handles; close whatever there is.
    if (process.hThread != nullptr) {
        ::CloseHandle(process.hThread);
    }
    if (process.hProcess != nullptr) {
        ::CloseHandle(process.hProcess);
    }
    return true;
}

std::optional<std::string> wait_for_file(const std::filesystem::path& file,
                                         std::chrono::milliseconds limit) {
    std::error_code error;
    // Existence alone ends the wait, so commands should write elsewhere and rename, as the sound
    // test does with its ".part" file.
    if (!wait_until(limit, [&] { return std::filesystem::exists(file, error); })) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace varnik::windows_testing
