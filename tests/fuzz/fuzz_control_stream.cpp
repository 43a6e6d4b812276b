// The control stream as the session's reader sees it: bytes arrive in reads of any size into
// the receive buffer, which hands out messages. The first input byte sets the read size; the
// messages must be the ones a single pass of decode_frame over the whole stream finds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "session/messages.hpp"

using namespace varnik::session;
using varnik::Bytes;
using varnik::ByteView;

namespace {

Bytes encoded(const SessionMessage& message) {
    auto bytes = encode_payload(message);
    FUZZ_CHECK(bytes.has_value());
    return *bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t read_size = data[0] % 64 + 1;
    const ByteView stream(data + 1, size - 1);

    // One pass over the whole stream.
    std::vector<Bytes> expected;
    bool expected_error = false;
    for (std::size_t offset = 0;;) {
        auto decoded = decode_frame(stream.subspan(offset));
        if (auto* frame = std::get_if<DecodedFrame>(&decoded)) {
            FUZZ_CHECK(frame->consumed > 0 && frame->consumed <= stream.size() - offset);
            expected.push_back(encoded(frame->message));
            offset += frame->consumed;
        } else if (auto* skip = std::get_if<SkipFrame>(&decoded)) {
            FUZZ_CHECK(skip->bytes > 0 && skip->bytes <= stream.size() - offset);
            offset += skip->bytes;
        } else {
            expected_error = std::holds_alternative<FrameError>(decoded);
            break;
        }
    }

    // The same stream in small reads.
    ReceiveBuffer buffer;
    std::vector<Bytes> received;
    bool error = false;
    std::size_t fed = 0;
    while (!error) {
        auto next = buffer.next_message();
        if (!next) {
            error = true;
            break;
        }
        if (*next) {
            received.push_back(encoded(**next));
            continue;
        }
        if (fed == stream.size()) {
            break;
        }
        auto room = buffer.prepare();
        const std::size_t count = std::min({read_size, room.size(), stream.size() - fed});
        std::memcpy(room.data(), stream.data() + fed, count);
        buffer.commit(count);
        fed += count;
    }
    FUZZ_CHECK(error == expected_error);
    FUZZ_CHECK(received == expected);
    return 0;
}
