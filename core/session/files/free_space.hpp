#pragma once

// The free space received files must leave on the volume of the download folder, so that a peer
// offering file after file cannot fill the user's disk: an accepted file whose size would leave
// less than the floor free is not received.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varnik::session::files {

// The floor on a volume of `capacity` bytes: 1 GiB or a twentieth of the volume, whichever is more.
std::uint64_t free_space_floor(std::uint64_t capacity);

// Why `incoming` more bytes must not be written to a volume of `capacity` bytes of which
// `available` are free, or nothing when they leave at least the floor free: "248 bytes would
// leave less than the 1073741824 bytes that must stay free (1073741900 are free)".
std::optional<std::string> free_space_refusal(std::uint64_t capacity, std::uint64_t available,
                                              std::uint64_t incoming);

// The same for the volume that holds `folder`, as the system reports it; a volume whose space
// cannot be read is refused too.
std::optional<std::string> free_space_refusal(const std::filesystem::path& folder,
                                              std::uint64_t incoming);

}  // namespace varnik::session::files
