// Invite and answer codes as a person pastes them: whatever decodes must encode to a code that
// decodes to the same thing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codes/codes.hpp"
#include "fuzz_check.hpp"

using namespace varnik::codes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto invite = decode_invite(text)) {
        auto again = decode_invite(encode_invite(*invite));
        FUZZ_CHECK(again && *again == *invite);
        (void)check_expiry(*invite, 0);
    }
    if (auto answer = decode_answer(text)) {
        auto again = decode_answer(encode_answer(*answer));
        FUZZ_CHECK(again && *again == *answer);
    }
    return 0;
}
