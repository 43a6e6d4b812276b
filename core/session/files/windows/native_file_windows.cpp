/*
 * Carries out the same exclusive creation, writing and non-replacing move with Win32 calls. A
 * NativeFile keeps its HANDLE as an integer and owns it until close() or destruction; the move
 * takes paths only. Errors pass through last_error(), which turns the two "already exists" codes
 * into the portable value callers test for.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "session/files/native_file.hpp"

namespace varnik::session::files {

namespace {

HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

std::error_code last_error() {
    // Read before another system call can replace it. Creation reports ERROR_FILE_EXISTS and the
    // move ERROR_ALREADY_EXISTS; both must become file_exists, or callers would give up instead of
    // trying the next name.
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return {static_cast<int>(error), std::system_category()};
}

}  // namespace

NativeFile::NativeFile(NativeFile&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
    if (this != &other) {
        // Releases the handle held so far, which would otherwise leak.
        close();
        handle_ = std::exchange(other.handle_, invalid);
    }
    return *this;
}

bool NativeFile::is_open() const {
    return handle_ != invalid;
}

std::expected<void, std::error_code> NativeFile::write_all(ByteView data) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so each call is capped at 1 GiB: 2.5 GiB goes out as 1,
        // 1 and 0.5 GiB when each call takes its whole chunk.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (::WriteFile(as_handle(handle_), data.data(), chunk, &written, nullptr) == 0) {
            return std::unexpected(last_error());
        }
        if (written == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        data = data.subspan(written);
    }
    return {};
}

void NativeFile::flush() {
    if (is_open()) {
        ::FlushFileBuffers(as_handle(handle_));
    }
}

void NativeFile::close() {
    if (is_open()) {
        ::CloseHandle(as_handle(std::exchange(handle_, invalid)));
    }
}

// CREATE_NEW fails when the name exists, also as a link. No sharing while the file is written.
std::expected<NativeFile, std::error_code> create_exclusive(const std::filesystem::path& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW signals failure with this value, not with null.
    if (file == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error());
    }
    return NativeFile(reinterpret_cast<std::intptr_t>(file));
}

// Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS at an existing name.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
    // Write-through makes the call return only once the move is on disk. Copying is not allowed,
    // so both paths must be on one volume.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
        return std::unexpected(last_error());
    }
    return {};
}

}  // namespace varnik::session::files
