// Multicast DNS packets from anyone on the LAN: questions the host answers and announcements the
// viewer lists.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "net/dns_packet.hpp"

using namespace varnik::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const varnik::ByteView packet(data, size);
    (void)is_service_query(packet);
    for (const auto& host : parse_announcements(packet)) {
        // Every address carries the SRV port; a packet of n bytes holds at most n / 11 records.
        FUZZ_CHECK(host.addresses.size() <= size / 11);
    }
    // A name at every place a record could point to.
    for (std::size_t offset = 0; offset < size && offset < 512; ++offset) {
        auto name = read_dns_name(packet, offset);
        if (name.end) {
            FUZZ_CHECK(*name.end > offset && *name.end <= size);
        }
    }
    return 0;
}
