// Datagrams arriving while the session socket asks STUN servers for its public address. The
// transaction asked is taken from the datagram's own header bytes (8…19) when it has them, so
// that mutations reach the attribute parser; a fixed one otherwise.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "net/stun.hpp"
#include "net/udp_socket.hpp"

using namespace varnik::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StunTransactionId transaction{};
    if (size >= stun_header_size) {
        std::copy_n(data + 8, transaction.size(), transaction.begin());
    }
    const varnik::ByteView datagram(data, size);
    if (auto mapped = parse_binding_response(datagram, transaction)) {
        FUZZ_CHECK(size >= stun_header_size);
        FUZZ_CHECK(canonical_address(*mapped) == *mapped);
    }
    return 0;
}
