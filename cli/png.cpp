#include "png.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace varnik::cli {
namespace {

void append_u32be(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Length, type, data, then the CRC-32 of type and data.
void append_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
                  std::span<const std::uint8_t> data) {
    append_u32be(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), out.data() + type_at, static_cast<uInt>(out.size() - type_at));
    append_u32be(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    const std::size_t row = std::size_t{width} * 4;
    if (width == 0 || height == 0 || rgba.size() != row * height) {
        return std::unexpected("the picture has no pixels or the wrong number of bytes");
    }
    // Each row gets its filter byte: 0, no filter.
    std::vector<std::uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto line = rgba.subspan(y * row, row);
        raw.insert(raw.end(), line.begin(), line.end());
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_size);
    // Fast rather than small: pictures are written while a session runs.
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_SPEED) != Z_OK) {
        return std::unexpected("zlib could not compress the picture");
    }
    packed.resize(packed_size);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    append_u32be(header, width);
    append_u32be(header, height);
    // Bit depth 8, colour type 6 (RGBA), deflate, adaptive filtering method, no interlace.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    append_chunk(png, "IHDR", header);
    append_chunk(png, "IDAT", packed);
    append_chunk(png, "IEND", {});
    return png;
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, std::uint32_t width,
                                           std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) {
    auto png = encode_png(width, height, rgba);
    if (!png) {
        return std::unexpected(png.error());
    }
    // The temporary file gets a name nobody can guess, in the target's folder so that the rename
    // stays on one file system. mkstemp creates it new (never through a link someone put there)
    // and readable by this user alone, which the picture stays once renamed.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected("cannot write " + path.string());
    }
    const auto fail = [&](const std::filesystem::path& what) {
        ::unlink(temporary.c_str());
        return std::unexpected("cannot write " + what.string());
    };
    std::span<const std::uint8_t> left(*png);
    while (!left.empty()) {
        const ssize_t written = ::write(fd, left.data(), left.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ::close(fd);
            return fail(temporary);
        }
        left = left.subspan(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) {
        return fail(temporary);
    }
    // Replaces whatever is at `path`, a symbolic link included, without following it.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(path);
    }
    return {};
}

}  // namespace varnik::cli
