/*
 * Hands out a file piece by piece while checking it against the offered size. After open(), the
 * caller repeats next() until it yields an empty view; each call reads into the caller's buffer,
 * checks the stream, adds to the running count and then hashes. Count and hash advance together,
 * so the digest covers exactly the chunks returned.
 */
#include "session/files/file_reader.hpp"

#include <algorithm>
#include <utility>

#include "session/files/file_frames.hpp"

namespace varnik::session::files {

std::expected<FileReader, ErrorCode> FileReader::open(const std::filesystem::path& path,
                                                      std::uint64_t offered_size, bool hashing) {
    std::error_code error;
    // Some platforms open a directory as a stream and fail at the first read, so it is refused
    // here. If the path cannot be examined, the open below decides.
    if (std::filesystem::is_directory(path, error)) {
        return std::unexpected(ErrorCode::FileIo);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(ErrorCode::FileIo);
    }
    auto hash = crypto::Sha256::create();
    if (!hash) {
        return std::unexpected(ErrorCode::FileIo);
    }
    return FileReader(std::move(in), offered_size, std::move(*hash), hashing);
}

FileReader::FileReader(std::ifstream in, std::uint64_t size, crypto::Sha256 hash, bool hashing)
    : in_(std::move(in)),
      size_(size),
      hash_(std::move(hash)),
      hashing_(hashing) {}

std::expected<ByteView, ErrorCode> FileReader::next(std::span<std::uint8_t> buffer) {
    // The buffer must not be empty: a read of zero bytes looks like the end of the file.
    buffer = buffer.first(std::min(buffer.size(), file_frame_max));
    // istream::read turns a failing read into badbit rather than an exception.
    in_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    // A short last read sets eofbit and failbit but not badbit, so its bytes are still returned
    // and the following call sees a count of 0.
    if (in_.bad()) {
        return std::unexpected(ErrorCode::FileIo);
    }
    const auto count = static_cast<std::size_t>(in_.gcount());
    if (count == 0) {
        // The end of the file: it must be exactly where the offer said.
        if (done_ != size_) {
            return std::unexpected(ErrorCode::FileIo);
        }
        return ByteView{};
    }
    done_ += count;
    if (done_ > size_) {
        return std::unexpected(ErrorCode::FileIo);
    }
    const ByteView chunk(buffer.data(), count);
    if (hashing_) {
        hash_.update(chunk);
    }
    return chunk;
}

}  // namespace varnik::session::files
