#pragma once

// PNG files of RGBA pictures: 8 bits per sample, colour type 6 (RGBA), no interlacing, every row
// stored unfiltered, one zlib stream in one IDAT chunk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace varnik::cli {

// `rgba`: width × height × 4 bytes, rows top to bottom. Nothing for a size of zero or a buffer of
// another length.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

// Encodes and writes the file through a temporary file of an unpredictable name beside it, so
// that a reader never sees a half-written picture; whatever was at `path` (a symbolic link too)
// is replaced, never written through. The picture is readable by this user alone (mode 0600).
// The error says what failed.
std::expected<void, std::string> write_png(const std::filesystem::path& path, std::uint32_t width,
                                           std::uint32_t height,
                                           std::span<const std::uint8_t> rgba);

}  // namespace varnik::cli
