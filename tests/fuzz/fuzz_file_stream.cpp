// A file transfer's data stream as the receiver reads it: the transfer id header after the
// kind byte, then frames until the end frame. The first input byte sets the read size; whatever
// the reads, the frames must be those found in the whole stream at once, and never larger than
// the frame limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "session/files/file_frames.hpp"

using namespace varnik::session::files;
using varnik::Bytes;
using varnik::ByteView;

namespace {

struct Outcome {
    std::vector<Bytes> frames;
    std::optional<varnik::crypto::Sha256Digest> digest;
    bool failed = false;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Reads `stream` (after the header) in reads of `read_size` bytes, as the receiver does.
Outcome read_frames(ByteView stream, std::size_t read_size) {
    Outcome outcome;
    Bytes buffer;
    std::size_t fed = 0;
    for (;;) {
        auto decoded = decode_file_frame(buffer);
        if (!decoded) {
            outcome.failed = true;
            return outcome;
        }
        if (auto* frame = std::get_if<DataFrame>(&*decoded)) {
            FUZZ_CHECK(!frame->data.empty() && frame->data.size() <= file_frame_max);
            FUZZ_CHECK(frame->consumed == frame_prefix_size + frame->data.size());
            outcome.frames.emplace_back(frame->data.begin(), frame->data.end());
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
            continue;
        }
        if (auto* end = std::get_if<EndOfData>(&*decoded)) {
            FUZZ_CHECK(end->consumed == end_frame_size);
            outcome.digest = end->digest;
            return outcome;
        }
        if (fed == stream.size()) {
            return outcome;  // ended early
        }
        const std::size_t count = std::min(read_size, stream.size() - fed);
        buffer.insert(buffer.end(), stream.begin() + fed, stream.begin() + fed + count);
        fed += count;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + transfer_id_size) {
        return 0;
    }
    const std::size_t read_size = data[0] % 64 + 1;
    TransferIdHeader header{};
    std::copy_n(data + 1, header.size(), header.begin());
    const auto id = decode_transfer_id(header);
    FUZZ_CHECK(encode_transfer_id(id) == header);

    const ByteView stream(data + 1 + transfer_id_size, size - 1 - transfer_id_size);
    if (stream.size() >= frame_prefix_size) {
        FramePrefix prefix{};
        std::copy_n(stream.begin(), prefix.size(), prefix.begin());
        if (auto frame = decode_frame_prefix(prefix)) {
            if (auto* data_header = std::get_if<DataFrameHeader>(&*frame)) {
                FUZZ_CHECK(data_header->length >= 1 && data_header->length <= file_frame_max);
                auto encoded = encode_data_prefix(data_header->length);
                FUZZ_CHECK(encoded && *encoded == prefix);
            }
        }
    }
    FUZZ_CHECK(read_frames(stream, read_size) == read_frames(stream, stream.size() + 1));
    return 0;
}
