// The interface list through GetAdaptersAddresses and the host candidates made from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "net/candidates.hpp"
#include "net/interfaces.hpp"

namespace varnik::net {
namespace {

using asio::ip::udp;

// IPv4 entries use only the first four bytes of the entry's array; IPv6 entries take it whole. No
// scope id is set, so two endpoints with equal address and port compare equal whichever interface
// they came from.
udp::endpoint endpoint_of(const InterfaceAddress& entry, std::uint16_t port) {
    if (entry.family == InterfaceAddress::Family::V4) {
        asio::ip::address_v4::bytes_type v4{};
        std::copy_n(entry.bytes.begin(), 4, v4.begin());
        return {asio::ip::address_v4(v4), port};
    }
    return {asio::ip::address_v6(entry.bytes), port};
}

// What gathering leaves out, written from the addresses' classes rather than their bytes.
bool left_out(const udp::endpoint& endpoint, bool include_loopback) {
    const auto address = endpoint.address();
    if (address.is_unspecified() || address.is_multicast()) {
        return true;
    }
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        if (bytes[0] == 169 && bytes[1] == 254) {
            return true;
        }
    } else if (address.to_v6().is_link_local()) {
        return true;
    }
    // Loopback comes last because it alone depends on the flag; the classes above stay out even
    // when loopback is included.
    return address.is_loopback() && !include_loopback;
}

TEST(Interfaces, ListIncludesTheLoopbackInterface) {
    const auto addresses = list_interface_addresses();
    ASSERT_TRUE(addresses.has_value()) << addresses.error().message();
    const auto loopback = std::ranges::find_if(*addresses, [](const InterfaceAddress& a) {
        return a.family == InterfaceAddress::Family::V4 && a.bytes[0] == 127 && a.bytes[1] == 0 &&
               a.bytes[2] == 0 && a.bytes[3] == 1;
    });
    // Fatal on a miss, since the iterator is dereferenced right below.
    ASSERT_NE(loopback, addresses->end());
    EXPECT_TRUE(loopback->up);
    EXPECT_EQ(loopback->prefix_length, 8);
    EXPECT_FALSE(loopback->interface_name.empty());
    for (const auto& entry : *addresses) {
        // Unicast addresses only: anycast, multicast and DNS servers are not asked for.
        EXPECT_FALSE(endpoint_of(entry, 0).address().is_multicast());
    }
}

TEST(Interfaces, HostCandidatesSkipWhatNoPeerCouldUse) {
    const auto addresses = list_interface_addresses();
    ASSERT_TRUE(addresses.has_value()) << addresses.error().message();
    constexpr std::uint16_t port = 40123;
    for (const bool include_loopback : {false, true}) {
        SCOPED_TRACE(include_loopback ? "loopback included" : "loopback left out");
        const auto candidates = host_candidates(port, include_loopback);
        std::vector<udp::endpoint> expected;
        for (const auto& entry : *addresses) {
            const auto endpoint = endpoint_of(entry, port);
            // An address that appears on two interfaces is expected once, at the place of its
            // first entry.
            if (entry.up && !left_out(endpoint, include_loopback) &&
                std::ranges::find(expected, endpoint) == expected.end()) {
                expected.push_back(endpoint);
            }
        }
        std::vector<udp::endpoint> got;
        for (const auto& candidate : candidates) {
            EXPECT_EQ(candidate.kind, CandidateKind::Host);
            got.push_back(candidate.address);
        }
        // Vectors compare element by element, so the candidates must follow the order of the
        // interface list, with no duplicates and none missing.
        EXPECT_EQ(got, expected);
        // Checked apart from the comparison above, which would also pass if both lists lacked
        // loopback. With the flag set this needs a loopback interface that is up, as the previous
        // test expects.
        const bool has_loopback = std::ranges::any_of(
            got, [](const udp::endpoint& e) { return e.address().is_loopback(); });
        EXPECT_EQ(has_loopback, include_loopback);
    }
}

}  // namespace
}  // namespace varnik::net
