#pragma once

#include <filesystem>
#include <optional>

#include "common/bytes.hpp"

namespace varnik {

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<Bytes> read_whole_file(const std::filesystem::path& path);

// Replaces the file's content as one step: the data goes to a temporary file beside it, which is
// renamed over the target, so a crash never leaves a half-written file behind.
bool replace_file(const std::filesystem::path& path, ByteView data);

}  // namespace varnik
