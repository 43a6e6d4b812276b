/*
 * Lists the addresses of this machine's network interfaces through getifaddrs. The returned linked
 * list is walked once, each IPv4 or IPv6 entry is copied into an InterfaceAddress, and prefix_of
 * turns its netmask into a prefix length. Interfaces that are down are included and marked as
 * such, which leaves the filtering to the callers.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <span>
#include <cerrno>
#include <memory>

#include "net/interfaces.hpp"

namespace varnik::net {

namespace {

// Lets unique_ptr release the whole list with one freeifaddrs call, also when growing the vector
// throws.
struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The number of leading one bits of a netmask.
std::uint8_t prefix_of(std::span<const std::uint8_t> mask) {
    std::uint8_t bits = 0;
    for (std::uint8_t byte : mask) {
        bits += static_cast<std::uint8_t>(std::countl_one(byte));
        if (byte != 0xFF) {
            break;
        }
    }
    return bits;
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, std::error_code> list_interface_addresses() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An interface entry may come without an address, and the family is read through this
        // pointer below.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        InterfaceAddress address;
        address.interface_name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        address.up = (entry->ifa_flags & IFF_UP) != 0;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
            address.family = InterfaceAddress::Family::V4;
            std::copy_n(bytes, 4, address.bytes.begin());
            // Without a netmask the length stays 0, and on_local_subnet skips such an entry.
            if (entry->ifa_netmask != nullptr) {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                address.prefix_length = prefix_of(
                    std::span(reinterpret_cast<const std::uint8_t*>(&mask->sin_addr), 4));
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            address.family = InterfaceAddress::Family::V6;
            std::copy_n(in6->sin6_addr.s6_addr, 16, address.bytes.begin());
            if (entry->ifa_netmask != nullptr) {
                const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
                address.prefix_length = prefix_of(mask->sin6_addr.s6_addr);
            }
        } else {
            continue;  // link-layer and other families
        }
        addresses.push_back(std::move(address));
    }
    return addresses;
}

}  // namespace varnik::net
