#pragma once

// The data stream of one file transfer. After the stream kind byte (StreamKind::File) comes the
// transfer id as 4 bytes big-endian, then data frames (a 4-byte big-endian length of
// 1…file_frame_max and that many file bytes, in file order) and one end frame (length 0 and the
// 32-byte SHA-256 of the whole content); then the sender finishes the stream. Pure encoding and
// decoding; reading and writing the stream is the caller's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <variant>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/error_code.hpp"

namespace varnik::session::files {

inline constexpr std::size_t file_frame_max = 65'536;  // bytes of file data in one frame
inline constexpr std::size_t transfer_id_size = 4;
inline constexpr std::size_t frame_prefix_size = 4;
inline constexpr std::size_t digest_size = 32;
inline constexpr std::size_t end_frame_size = frame_prefix_size + digest_size;

using TransferIdHeader = std::array<std::uint8_t, transfer_id_size>;
using FramePrefix = std::array<std::uint8_t, frame_prefix_size>;
using EndFrame = std::array<std::uint8_t, end_frame_size>;

// The stream header after the kind byte, and the whole 5-byte start of the stream.
TransferIdHeader encode_transfer_id(std::uint32_t id);
std::uint32_t decode_transfer_id(const TransferIdHeader& header);
std::array<std::uint8_t, 1 + transfer_id_size> encode_stream_start(std::uint32_t id);

// The length prefix of a data frame of `length` bytes; nothing outside 1…file_frame_max.
std::expected<FramePrefix, ErrorCode> encode_data_prefix(std::size_t length);
// The end frame: four zero bytes and the digest.
EndFrame encode_end_frame(const crypto::Sha256Digest& digest);
// A whole data frame, prefix and bytes, appended to `out`; FILE_TRANSFER_FAILED for an empty or
// oversized chunk.
std::expected<void, ErrorCode> append_data_frame(Bytes& out, ByteView data);

// What a length prefix announces: that many data bytes, or (0) the end frame's digest.
struct DataFrameHeader {
    std::size_t length = 0;
    friend bool operator==(const DataFrameHeader&, const DataFrameHeader&) = default;
};
struct EndFrameHeader {
    friend bool operator==(const EndFrameHeader&, const EndFrameHeader&) = default;
};
using FrameHeader = std::variant<DataFrameHeader, EndFrameHeader>;

// FILE_TRANSFER_FAILED for a length above file_frame_max.
std::expected<FrameHeader, ErrorCode> decode_frame_prefix(const FramePrefix& prefix);

// Whole frames from the front of a receive buffer. Views point into `buffer`.
struct DataFrame {
    ByteView data;
    std::size_t consumed = 0;
};
struct EndOfData {
    crypto::Sha256Digest digest{};
    std::size_t consumed = 0;
};
struct NeedMoreData {
    friend bool operator==(const NeedMoreData&, const NeedMoreData&) = default;
};
using FileFrameDecode = std::variant<DataFrame, EndOfData, NeedMoreData>;

// FILE_TRANSFER_FAILED as soon as the prefix announces more than file_frame_max, before the
// announced bytes are waited for. A stream that ends while this says NeedMoreData ended early.
std::expected<FileFrameDecode, ErrorCode> decode_file_frame(ByteView buffer);

}  // namespace varnik::session::files
