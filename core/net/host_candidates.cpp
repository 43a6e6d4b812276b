// Host candidates: this machine's own interface addresses, less those no peer could use. Kept
// apart from the rest of gathering (STUN, UPnP) so that it builds with the interface listing
// alone.
#include <algorithm>

#include "common/log.hpp"
#include "net/candidates.hpp"

namespace varnik::net {

namespace {

using asio::ip::udp;

bool usable_v4(const std::array<std::uint8_t, 16>& b, bool include_loopback) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
        return false;  // unspecified
    }
    if (b[0] >= 224 && b[0] <= 239) {
        return false;  // multicast
    }
    if (b[0] == 169 && b[1] == 254) {
        return false;  // link-local
    }
    return b[0] != 127 || include_loopback;
}

bool usable_v6(const std::array<std::uint8_t, 16>& b, bool include_loopback) {
    // True when the first 15 bytes are zero, which leaves the last byte alone to tell :: (0) from
    // ::1 (1).
    const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
    if (zero_prefix && b[15] == 0) {
        return false;  // unspecified
    }
    if (b[0] == 0xff) {
        return false;  // multicast
    }
    // The mask keeps the top two bits of the second byte, so fe80 to febf match, while fec0 gives
    // 0xc0 and passes.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
        return false;  // link-local fe80::/10
    }
    return !(zero_prefix && b[15] == 1) || include_loopback;
}

}  // namespace

std::vector<Candidate> host_candidates_from(std::span<const InterfaceAddress> addresses,
                                            std::uint16_t port, bool include_loopback) {
    std::vector<Candidate> candidates;
    for (const auto& entry : addresses) {
        if (!entry.up) {
            continue;
        }
        udp::endpoint endpoint;
        if (entry.family == InterfaceAddress::Family::V4) {
            if (!usable_v4(entry.bytes, include_loopback)) {
                continue;
            }
            // Four bytes long, so v4.size() keeps the copy below from taking the unused rest of
            // the 16-byte array.
            asio::ip::address_v4::bytes_type v4{};
            std::copy_n(entry.bytes.begin(), v4.size(), v4.begin());
            endpoint = udp::endpoint(asio::ip::address_v4(v4), port);
        } else {
            if (!usable_v6(entry.bytes, include_loopback)) {
                continue;
            }
            // Built from the bytes alone: no flow label, scope 0.
            endpoint = udp::endpoint(asio::ip::address_v6(entry.bytes), port);
        }
        const Candidate candidate{CandidateKind::Host, endpoint};
        // Kind and port are the same throughout one call, so an address listed on two interfaces
        // would give two equal candidates. The search keeps the first and preserves the listing
        // order.
        if (std::ranges::find(candidates, candidate) == candidates.end()) {
            candidates.push_back(candidate);
        }
    }
    return candidates;
}

// A failed listing is logged and gives an empty result, which the caller cannot tell from a
// machine without usable addresses. The lister is called unconditionally, so it must be set.
std::vector<Candidate> host_candidates(std::uint16_t port, bool include_loopback,
                                       const InterfaceLister& list_interfaces) {
    const auto addresses = list_interfaces();
    if (!addresses) {
        spdlog::warn("network interfaces could not be listed error={}",
                     addresses.error().message());
        return {};
    }
    return host_candidates_from(*addresses, port, include_loopback);
}

}  // namespace varnik::net
