// The binary payload of invite and answer codes, behind a valid text form and checksum. The
// first byte picks the kind (even: invite, odd: answer).

#include <cstddef>
#include <cstdint>

#include "code_text.hpp"
#include "codes/codes.hpp"
#include "fuzz_check.hpp"

using namespace varnik::codes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const varnik::ByteView payload(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        if (auto invite = decode_invite(varnik::fuzz::wrap_code_payload("HD1", payload))) {
            FUZZ_CHECK(invite->candidates.size() <= max_code_candidates);
            auto again = decode_invite(encode_invite(*invite));
            FUZZ_CHECK(again && *again == *invite);
        }
    } else {
        if (auto answer = decode_answer(varnik::fuzz::wrap_code_payload("HA1", payload))) {
            FUZZ_CHECK(answer->candidates.size() <= max_code_candidates);
            auto again = decode_answer(encode_answer(*answer));
            FUZZ_CHECK(again && *again == *answer);
        }
    }
    return 0;
}
