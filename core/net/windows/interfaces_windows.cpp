// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <vector>

#include "net/interfaces.hpp"

namespace varnik::net {

// Yields one entry for each IPv4 or IPv6 unicast address, so an adapter with two addresses appears
// twice under one name and an adapter without any does not appear. Addresses of adapters that are
// down are listed too, with up set to false.
std::expected<std::vector<InterfaceAddress>, std::error_code> list_interface_addresses() {
    constexpr ULONG flags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list can grow between the size query and the call; retry a few times with the size the
    // system asked for. The buffer is a vector of IP_ADAPTER_ADDRESSES so that it is aligned.
    ULONG size = 16 * 1024;
    std::vector<IP_ADAPTER_ADDRESSES> buffer;
    // Starting from the overflow code makes the first call happen; if the fourth attempt still
    // overflows, that code is returned as the error below.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // Rounds up to whole elements: if an element took 400 bytes, 16384 would give 40 + 1 = 41
        // of them, 16400 bytes.
        buffer.resize(size / sizeof(IP_ADAPTER_ADDRESSES) + 1);
        // The call reads the capacity from size and, on overflow, writes back the bytes it needs,
        // which the next attempt allocates.
        size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_ADDRESSES));
        result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, buffer.data(), &size);
    }
    if (result == ERROR_NO_DATA) {
        return std::vector<InterfaceAddress>{};
    }
    if (result != NO_ERROR) {
        return std::unexpected(std::error_code(static_cast<int>(result), std::system_category()));
    }

    std::vector<InterfaceAddress> addresses;
    // The nodes and the addresses they point to lie inside buffer, so it must stay unchanged until
    // the walk ends.
    for (const IP_ADAPTER_ADDRESSES* adapter = buffer.data(); adapter != nullptr;
         adapter = adapter->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
             unicast != nullptr; unicast = unicast->Next) {
            const SOCKADDR* sockaddr = unicast->Address.lpSockaddr;
            if (sockaddr == nullptr) {
                continue;
            }
            InterfaceAddress address;
            address.interface_name = adapter->AdapterName != nullptr ? adapter->AdapterName : "";
            address.up = adapter->OperStatus == IfOperStatusUp;
            address.prefix_length = unicast->OnLinkPrefixLength;
            if (sockaddr->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const SOCKADDR_IN*>(sockaddr);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
                address.family = InterfaceAddress::Family::V4;
                std::copy_n(bytes, 4, address.bytes.begin());
            } else if (sockaddr->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(sockaddr);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
                address.family = InterfaceAddress::Family::V6;
                std::copy_n(bytes, 16, address.bytes.begin());
            } else {
                continue;
            }
            addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

}  // namespace varnik::net
