// Every session message's payload (tag and fields). What decodes must encode again, and the
// encoding of what decodes must be stable. The input itself need not come back: decoding ignores
// bytes after the fields and accepts longer varints than needed, and an error code text it does
// not know becomes "UNKNOWN".

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "session/messages.hpp"

using namespace varnik::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = decode_payload(varnik::ByteView(data, size));
    if (!message) {
        FUZZ_CHECK(message.error().kind == FrameError::Kind::MalformedPayload);
        return 0;
    }
    auto encoded = encode_payload(*message);
    FUZZ_CHECK(encoded.has_value());
    auto again = decode_payload(*encoded);
    FUZZ_CHECK(again.has_value() && again->index() == message->index());
    auto encoded_again = encode_payload(*again);
    FUZZ_CHECK(encoded_again.has_value() && *encoded_again == *encoded);
    return 0;
}
