#pragma once

// The few file-system operations received files need that the standard library does not offer:
// creating a file only if nothing exists at its path, and moving a file to a name only if that
// name is free, both as one step of the operating system. One implementation per platform.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "common/bytes.hpp"

namespace varnik::session::files {

// A file opened for writing by this process; closed when destroyed.
class NativeFile {
  public:
    NativeFile() = default;
    NativeFile(NativeFile&& other) noexcept;
    NativeFile& operator=(NativeFile&& other) noexcept;
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;
    ~NativeFile() { close(); }

    bool is_open() const;
    std::expected<void, std::error_code> write_all(ByteView data);
    // Asks the system to put the content on disk; a failure changes nothing for the caller.
    void flush();
    void close();

  private:
    friend std::expected<NativeFile, std::error_code> create_exclusive(
        const std::filesystem::path& path);
    explicit NativeFile(std::intptr_t handle) : handle_(handle) {}

    std::intptr_t handle_ = invalid;  // a descriptor, or a HANDLE on Windows
    static constexpr std::intptr_t invalid = -1;
};

// Creates `path` for writing; fails with std::errc::file_exists when anything (also a dangling
// symbolic link) is there already. On POSIX systems the file gets mode 0644 less the umask: it
// is an ordinary document of the user once received.
std::expected<NativeFile, std::error_code> create_exclusive(const std::filesystem::path& path);

// Moves the file `from` to `to` only if nothing exists at `to`; fails with
// std::errc::file_exists otherwise. Never replaces a file, not even one that appears at `to`
// while the move runs.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

}  // namespace varnik::session::files
