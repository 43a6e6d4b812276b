/*
 * Turns tiles and H.264 packets into screen record payloads and back. The first byte of a payload
 * names its kind, and both the writers and the parser build on the same type and header-size
 * constants. The parser copies no picture data: its results point into the payload, which must
 * outlive them.
 */
#include "session/screen_records.hpp"

namespace varnik::session {
namespace {

constexpr std::uint8_t tile_type = 0x00;
constexpr std::uint8_t h264_type = 0x01;
constexpr std::size_t tile_header_bytes = 1 + 8;
constexpr std::size_t h264_header_bytes = 1 + 1;

// High byte first: 1920 (0x0780) goes out as 07 80.
void append_u16be(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Reads two bytes unchecked, so the caller makes sure that at + 1 lies inside.
std::uint16_t u16be(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

void encode_tile_payload(Bytes& out, const TileHeader& header, ByteView jpeg) {
    out.clear();
    out.reserve(tile_header_bytes + jpeg.size());
    out.push_back(tile_type);
    append_u16be(out, header.frame_width);
    append_u16be(out, header.frame_height);
    append_u16be(out, header.x);
    append_u16be(out, header.y);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
}

void encode_h264_payload(Bytes& out, bool keyframe, ByteView data) {
    out.clear();
    out.reserve(h264_header_bytes + data.size());
    out.push_back(h264_type);
    out.push_back(keyframe ? 0x01 : 0x00);
    out.insert(out.end(), data.begin(), data.end());
}

std::optional<ScreenPayload> parse_screen_payload(ByteView payload) {
    if (payload.empty()) {
        return std::nullopt;
    }
    // Strictly more than the 9 header bytes: this also covers the reads up to offset 8 below.
    if (payload[0] == tile_type && payload.size() > tile_header_bytes) {
        return TileRecord{.header = {.frame_width = u16be(payload, 1),
                                     .frame_height = u16be(payload, 3),
                                     .x = u16be(payload, 5),
                                     .y = u16be(payload, 7)},
                          .jpeg = payload.subspan(tile_header_bytes)};
    }
    // Only bit 0 of the second byte counts.
    if (payload[0] == h264_type && payload.size() >= h264_header_bytes) {
        return H264Record{.keyframe = (payload[1] & 0x01) != 0,
                          .data = payload.subspan(h264_header_bytes)};
    }
    return std::nullopt;
}

}  // namespace varnik::session
