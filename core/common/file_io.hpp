#pragma once

#include <filesystem>
#include <optional>

#include "common/bytes.hpp"

namespace varnik {

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<Bytes> read_whole_file(const std::filesystem::path& path);

// Replaces the file's content as one step: the data goes to a temporary file beside it, which is
// flushed to disk and renamed over the target, and the rename is flushed too, so neither a crash
// nor a power loss leaves a half-written or empty file behind. On POSIX systems the file is
// readable and writable by its owner only (mode 0600) from its creation on.
bool replace_file(const std::filesystem::path& path, ByteView data);

}  // namespace varnik
