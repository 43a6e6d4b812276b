#pragma once

// The receiving side of one accepted transfer once its data stream has started: every data
// frame is counted against the offered size, hashed and written to the part file; the end frame
// is checked against the count and the digest and then the part file is moved to its final name.
// Dropping the receiver before that deletes the part file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/error_code.hpp"
#include "session/files/file_progress.hpp"
#include "session/files/part_file.hpp"

namespace varnik::session::files {

class FileReceiver {
  public:
    // FILE_IO when the hash cannot be set up. Without `hashing` (benchmarks only) the digest of
    // the end frame is not checked.
    static std::expected<FileReceiver, ErrorCode> start(std::uint64_t size, PartFile part,
                                                        bool hashing = true);

    // One data frame. FILE_TRANSFER_FAILED when it takes the total beyond the offered size,
    // FILE_IO when it cannot be written. Returns the byte count to report when a progress
    // report is due.
    std::expected<std::optional<std::uint64_t>, ErrorCode> on_data(ByteView data);

    // The end frame. FILE_TRANSFER_FAILED when fewer bytes than offered arrived,
    // FILE_HASH_MISMATCH when the digest differs, FILE_IO when the file cannot be moved into
    // place. Returns the final path of the stored file.
    std::expected<std::filesystem::path, ErrorCode> on_end(const crypto::Sha256Digest& digest);

    std::uint64_t size() const { return size_; }
    std::uint64_t done() const { return progress_.done(); }
    const PartFile& part() const { return part_; }

  private:
    FileReceiver(std::uint64_t size, PartFile part, crypto::Sha256 hash, bool hashing)
        : size_(size), part_(std::move(part)), hash_(std::move(hash)), hashing_(hashing) {}

    std::uint64_t size_ = 0;
    PartFile part_;
    crypto::Sha256 hash_;
    bool hashing_ = true;
    ProgressMeter progress_;
};

}  // namespace varnik::session::files
