// The payload of one record on a screen stream: a JPEG tile or an H.264 unit. Views must lie
// inside the payload, and what parses must encode back to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_check.hpp"
#include "session/screen_records.hpp"

using namespace varnik::session;

namespace {

bool inside(varnik::ByteView view, varnik::ByteView whole) {
    return view.empty() ||
           (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const varnik::ByteView payload(data, size);
    auto parsed = parse_screen_payload(payload);
    if (!parsed) {
        return 0;
    }
    varnik::Bytes again;
    if (auto* tile = std::get_if<TileRecord>(&*parsed)) {
        FUZZ_CHECK(!tile->jpeg.empty() && inside(tile->jpeg, payload));
        encode_tile_payload(again, tile->header, tile->jpeg);
        auto reparsed = parse_screen_payload(again);
        FUZZ_CHECK(reparsed && std::holds_alternative<TileRecord>(*reparsed));
        auto& tile_again = std::get<TileRecord>(*reparsed);
        FUZZ_CHECK(tile_again.header == tile->header &&
                   std::ranges::equal(tile_again.jpeg, tile->jpeg));
    } else {
        auto& h264 = std::get<H264Record>(*parsed);
        FUZZ_CHECK(inside(h264.data, payload));
        encode_h264_payload(again, h264.keyframe, h264.data);
        auto reparsed = parse_screen_payload(again);
        FUZZ_CHECK(reparsed && std::holds_alternative<H264Record>(*reparsed));
        auto& h264_again = std::get<H264Record>(*reparsed);
        FUZZ_CHECK(h264_again.keyframe == h264.keyframe &&
                   std::ranges::equal(h264_again.data, h264.data));
    }
    return 0;
}
