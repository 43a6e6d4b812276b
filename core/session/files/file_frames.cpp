/*
 * Converts transfer ids, data chunks and digests to and from the bytes of a file stream, keeping
 * no state between calls. Encoding refuses an empty chunk because a zero length marks the end
 * frame. Decoding looks only at the front of the buffer: the prefix picks the frame kind, and the
 * result is either a frame with the byte count to drop or a request for more, after which the
 * caller retries from the same front.
 */
#include "session/files/file_frames.hpp"

#include <algorithm>

#include "session/streams.hpp"

namespace varnik::session::files {

namespace {

std::array<std::uint8_t, 4> big_endian(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Needs at least four bytes, as nothing here checks. Widening comes before the shift because a
// promoted int would overflow for a first byte of 0x80 or more.
std::uint32_t read_big_endian(ByteView bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

TransferIdHeader encode_transfer_id(std::uint32_t id) {
    return big_endian(id);
}

std::uint32_t decode_transfer_id(const TransferIdHeader& header) {
    return read_big_endian(header);
}

std::array<std::uint8_t, 1 + transfer_id_size> encode_stream_start(std::uint32_t id) {
    const TransferIdHeader header = encode_transfer_id(id);
    return {static_cast<std::uint8_t>(StreamKind::File), header[0], header[1], header[2], header[3]};
}

std::expected<FramePrefix, ErrorCode> encode_data_prefix(std::size_t length) {
    if (length == 0 || length > file_frame_max) {
        return std::unexpected(ErrorCode::FileTransferFailed);
    }
    return big_endian(static_cast<std::uint32_t>(length));
}

EndFrame encode_end_frame(const crypto::Sha256Digest& digest) {
    // Zero-filled, so the four prefix bytes already hold the end marker.
    EndFrame frame{};
    std::copy(digest.begin(), digest.end(), frame.begin() + frame_prefix_size);
    return frame;
}

std::expected<void, ErrorCode> append_data_frame(Bytes& out, ByteView data) {
    // Checked before anything is inserted, so a refused chunk leaves `out` unchanged.
    const auto prefix = encode_data_prefix(data.size());
    if (!prefix) {
        return std::unexpected(prefix.error());
    }
    out.insert(out.end(), prefix->begin(), prefix->end());
    out.insert(out.end(), data.begin(), data.end());
    return {};
}

std::expected<FrameHeader, ErrorCode> decode_frame_prefix(const FramePrefix& prefix) {
    const std::uint32_t length = read_big_endian(prefix);
    if (length == 0) {
        return EndFrameHeader{};
    }
    if (length > file_frame_max) {
        return std::unexpected(ErrorCode::FileTransferFailed);
    }
    return DataFrameHeader{length};
}

std::expected<FileFrameDecode, ErrorCode> decode_file_frame(ByteView buffer) {
    if (buffer.size() < frame_prefix_size) {
        return NeedMoreData{};
    }
    FramePrefix prefix{};
    std::copy_n(buffer.begin(), frame_prefix_size, prefix.begin());
    const auto header = decode_frame_prefix(prefix);
    if (!header) {
        return std::unexpected(header.error());
    }
    if (const auto* data = std::get_if<DataFrameHeader>(&*header)) {
        // A length of 5 gives 9, so 8 buffered bytes still wait.
        const std::size_t consumed = frame_prefix_size + data->length;
        if (buffer.size() < consumed) {
            return NeedMoreData{};
        }
        return DataFrame{buffer.subspan(frame_prefix_size, data->length), consumed};
    }
    // From 4 to 35 bytes the end is announced but its digest is incomplete.
    if (buffer.size() < end_frame_size) {
        return NeedMoreData{};
    }
    EndOfData end{};
    std::copy_n(buffer.begin() + frame_prefix_size, digest_size, end.digest.begin());
    end.consumed = end_frame_size;
    return end;
}

}  // namespace varnik::session::files
