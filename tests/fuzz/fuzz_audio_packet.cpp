// The payload of one audio record: what decodes must encode to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "audio/audio_packet.hpp"
#include "fuzz_check.hpp"

using namespace varnik::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = decode_audio_packet(std::span(data, size));
    if (!packet) {
        return 0;
    }
    FUZZ_CHECK(packet->channels >= 1 && packet->channels <= max_audio_channels);
    FUZZ_CHECK(packet->sample_rate != 0);
    const auto again = encode_audio_packet(*packet);
    FUZZ_CHECK(std::ranges::equal(again, std::span(data, size)));
    return 0;
}
