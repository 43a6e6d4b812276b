/*
 * Carries out exclusive creation, writing and non-replacing moves with POSIX calls.
 * create_exclusive hands its descriptor to a NativeFile, which owns it until close() or
 * destruction, while the move works on paths alone and needs no open file. Failures come back as
 * error codes that callers can compare with std::errc values.
 */
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "session/files/native_file.hpp"

namespace varnik::session::files {

namespace {

std::error_code last_error() {
    // Call this directly after the failed call, before anything else can change errno. In the
    // generic category EEXIST equals std::errc::file_exists.
    return {errno, std::generic_category()};
}

// link() refuses an existing target as one step; the source name is then dropped.
std::expected<void, std::error_code> link_then_unlink(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(last_error());
    }
    ::unlink(from.c_str());
    return {};
}

}  // namespace

NativeFile::NativeFile(NativeFile&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten; the self check keeps an
        // object from closing its own file.
        close();
        handle_ = std::exchange(other.handle_, invalid);
    }
    return *this;
}

bool NativeFile::is_open() const {
    return handle_ != invalid;
}

std::expected<void, std::error_code> NativeFile::write_all(ByteView data) {
    const int fd = static_cast<int>(handle_);
    while (!data.empty()) {
        // write() may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with
        // the remaining 6.
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return std::unexpected(last_error());
        }
        // Zero bytes taken without an error would otherwise make this loop spin forever.
        if (written == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

void NativeFile::flush() {
    if (is_open()) {
        ::fsync(static_cast<int>(handle_));
    }
}

void NativeFile::close() {
    // The member is reset before the system call, so a second close() cannot hit a descriptor
    // number that has since been reused.
    if (is_open()) {
        ::close(static_cast<int>(std::exchange(handle_, invalid)));
    }
}

std::expected<NativeFile, std::error_code> create_exclusive(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    return NativeFile(fd);
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    // Kernels or file systems without the flag say EINVAL (or ENOSYS for the call itself).
    if (errno != EINVAL && errno != ENOSYS) {
        return std::unexpected(last_error());
    }
#endif
    return link_then_unlink(from, to);
}

}  // namespace varnik::session::files
