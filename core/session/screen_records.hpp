#pragma once

// What travels on the screen and audio streams: the receiving limits of screen and audio records
// (each record is a 4-byte big-endian length then the payload, written and read by the transport),
// and the payload of a screen record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "common/bytes.hpp"

namespace varnik::session {

// A record announcing more than this ends the reading of its stream.
inline constexpr std::size_t screen_record_limit = 10 * 1024 * 1024;  // bytes
inline constexpr std::size_t audio_record_limit = 256 * 1024;         // bytes

// One JPEG band of a frame: the frame's size and the tile's top-left corner, in pixels.
struct TileHeader {
    std::uint16_t frame_width = 0;
    std::uint16_t frame_height = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const TileHeader&, const TileHeader&) = default;
};

// Views into the record payload they were parsed from.
struct TileRecord {
    TileHeader header;
    ByteView jpeg;
};
struct H264Record {
    bool keyframe = false;
    ByteView data;  // one encoder output unit, as produced
};
using ScreenPayload = std::variant<TileRecord, H264Record>;

// Both writers replace the contents of `out`, so one buffer can be reused frame after frame.
void encode_tile_payload(Bytes& out, const TileHeader& header, ByteView jpeg);
void encode_h264_payload(Bytes& out, bool keyframe, ByteView data);

// Nothing for a payload that is not a screen payload, which the receiver skips: a tile (0x00)
// with no JPEG byte after its 8-byte header, an H.264 packet (0x01) without its keyframe byte, or
// any other first byte. An H.264 packet with no data after the keyframe byte is accepted.
std::optional<ScreenPayload> parse_screen_payload(ByteView payload);

}  // namespace varnik::session
