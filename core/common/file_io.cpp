#include "common/file_io.hpp"

#include <array>
#include <fstream>
#include <string_view>
#include <system_error>

#include "common/crypto.hpp"

namespace varnik {

namespace fs = std::filesystem;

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
    // A random name beside the target, so that concurrent writers never share a temporary file.
    std::array<std::uint8_t, 8> tag{};
    if (!crypto::random_bytes(tag)) {
        return false;
    }
    fs::path temp = path;
    temp += ".tmp-";
    for (std::uint8_t byte : tag) {
        constexpr std::string_view digits = "0123456789abcdef";
        temp += digits[byte >> 4];
        temp += digits[byte & 0x0f];
    }
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return false;
        }
    }
    std::error_code error;
    fs::rename(temp, path, error);
    if (error) {
        fs::remove(temp, error);
        return false;
    }
    return true;
}

}  // namespace varnik
