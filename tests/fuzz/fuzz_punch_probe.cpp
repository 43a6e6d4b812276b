// Datagrams arriving at the session socket while it punches. The input carries the session
// identifier and punch key (32 bytes) and then the datagram; a datagram is taken as a probe only
// when it is exactly the probe those make for the role it names.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "net/punch.hpp"

using namespace varnik::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SessionId session_id{};
    PunchKey punch_key{};
    if (size < session_id.size() + punch_key.size()) {
        return 0;
    }
    std::copy_n(data, session_id.size(), session_id.begin());
    std::copy_n(data + session_id.size(), punch_key.size(), punch_key.begin());
    const varnik::ByteView datagram(data + 32, size - 32);
    if (auto role = check_probe(datagram, session_id, punch_key)) {
        const auto probe = make_probe(session_id, punch_key, *role);
        FUZZ_CHECK(std::ranges::equal(datagram, probe));
    }
    return 0;
}
