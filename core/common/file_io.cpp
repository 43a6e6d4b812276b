#include "common/file_io.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "common/crypto.hpp"

namespace varnik {

namespace fs = std::filesystem;

namespace {

// A random name beside the target, so that concurrent writers never share a temporary file.
std::optional<fs::path> temporary_beside(const fs::path& path) {
    std::array<std::uint8_t, 8> tag{};
    if (!crypto::random_bytes(tag)) {
        return std::nullopt;
    }
    fs::path temp = path;
    temp += ".tmp-";
    for (std::uint8_t byte : tag) {
        constexpr std::string_view digits = "0123456789abcdef";
        temp += digits[byte >> 4];
        temp += digits[byte & 0x0f];
    }
    return temp;
}

#if defined(_WIN32)

// The file inherits the folder's access rules (the user's profile); the content is protected
// per user before it gets here.
bool write_durably(const fs::path& temp, ByteView data) {
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        ok = ::WriteFile(file, data.data() + done, chunk, &written, nullptr) != 0 && written > 0;
        done += written;
    }
    ok = ok && ::FlushFileBuffers(file) != 0;
    ok = ::CloseHandle(file) != 0 && ok;
    return ok;
}

bool rename_durably(const fs::path& temp, const fs::path& path) {
    return ::MoveFileExW(temp.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#else

bool write_all(int fd, ByteView data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// Owner-only from the first byte on: the files written here hold keys and password hashes.
bool write_durably(const fs::path& temp, ByteView data) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    // The umask can only take bits away; fchmod makes the mode exactly 0600 either way.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// The new content is on disk before the rename; the rename is on disk before we report success.
bool rename_durably(const fs::path& temp, const fs::path& path) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return false;
    }
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

#endif

}  // namespace

std::optional<Bytes> read_whole_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // istream::read turns a failing read into badbit; reading through the stream buffer directly
    // (istreambuf_iterator) would let libstdc++'s exception escape instead.
    Bytes data;
    std::array<char, 4096> chunk{};
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        data.insert(data.end(), chunk.data(), chunk.data() + in.gcount());
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return data;
}

bool replace_file(const fs::path& path, ByteView data) {
    const auto temp = temporary_beside(path);
    if (!temp) {
        return false;
    }
    if (!write_durably(*temp, data) || !rename_durably(*temp, path)) {
        std::error_code ignored;
        fs::remove(*temp, ignored);
        return false;
    }
    return true;
}

}  // namespace varnik
