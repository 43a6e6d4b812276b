/*
 * Stores an incoming file as its frames arrive and releases it under its final name once it is
 * complete. on_data() is called for the frames in stream order, since the hash depends on it, and
 * on_end() once after the last.
 */
#include "session/files/file_receiver.hpp"

#include <utility>

namespace varnik::session::files {

std::expected<FileReceiver, ErrorCode> FileReceiver::start(std::uint64_t size, PartFile part,
                                                           bool hashing) {
    auto hash = crypto::Sha256::create();
    if (!hash) {
        return std::unexpected(ErrorCode::FileIo);
    }
    return FileReceiver(size, std::move(part), std::move(*hash), hashing);
}

std::expected<std::optional<std::uint64_t>, ErrorCode> FileReceiver::on_data(ByteView data) {
    // The count never exceeds the size, so the subtraction cannot wrap. With 100 bytes offered and
    // 90 received, a frame of 10 passes and one of 11 fails before it is hashed or written.
    if (data.size() > size_ - progress_.done()) {
        return std::unexpected(ErrorCode::FileTransferFailed);
    }
    if (hashing_) {
        hash_.update(data);
    }
    if (!part_.write(data)) {
        return std::unexpected(ErrorCode::FileIo);
    }
    if (progress_.advance(data.size())) {
        return progress_.done();
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, ErrorCode> FileReceiver::on_end(
    const crypto::Sha256Digest& digest) {
    if (progress_.done() != size_) {
        return std::unexpected(ErrorCode::FileTransferFailed);
    }
    if (hashing_) {
        const crypto::Sha256Digest computed = hash_.finish();
        if (!crypto::constant_time_equal(computed, digest)) {
            return std::unexpected(ErrorCode::FileHashMismatch);
        }
    }
    // Reached only after the count and, with hashing on, the digest have matched.
    return part_.commit();
}

}  // namespace varnik::session::files
