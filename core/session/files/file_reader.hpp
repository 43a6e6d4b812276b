#pragma once

// The sending side's view of the file it sends: read front to back in chunks of at most one data
// frame, hashed as it goes, and held to the size that was offered. A file that has grown or
// shrunk since the offer is a read failure, so the receiver never gets more or fewer bytes than
// it agreed to.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/error_code.hpp"

namespace varnik::session::files {

class FileReader {
  public:
    // FILE_IO when the file cannot be opened. Without `hashing` (benchmarks only) the digest is
    // all zeros.
    static std::expected<FileReader, ErrorCode> open(const std::filesystem::path& path,
                                                     std::uint64_t offered_size,
                                                     bool hashing = true);

    // The next chunk, read into the front of `buffer` (at most file_frame_max bytes of it),
    // counted and hashed; an empty view once the whole offered size has been read and the file
    // ends there. FILE_IO on a read error, when the file holds more bytes than offered, or when it
    // ends before the offered size. The view points into `buffer`.
    std::expected<ByteView, ErrorCode> next(std::span<std::uint8_t> buffer);

    std::uint64_t done() const { return done_; }
    std::uint64_t size() const { return size_; }
    // The digest of the whole content; only once next() has returned the empty view.
    crypto::Sha256Digest digest() { return hashing_ ? hash_.finish() : crypto::Sha256Digest{}; }

  private:
    FileReader(std::ifstream in, std::uint64_t size, crypto::Sha256 hash, bool hashing);

    std::ifstream in_;
    std::uint64_t size_ = 0;
    std::uint64_t done_ = 0;
    crypto::Sha256 hash_;
    bool hashing_ = true;
};

}  // namespace varnik::session::files
