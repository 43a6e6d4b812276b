#pragma once

// Kept free of Asio and spdlog: the Windows implementation is compiled on its own against the
// Win32 headers.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace varnik::net {

// One unicast address of one network interface, as the operating system lists it.
struct InterfaceAddress {
    enum class Family { V4, V6 };

    std::string interface_name;
    bool up = true;  // administratively up (Linux) / operational (Windows)
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first four
    // Length of the on-link prefix (the subnet the address sits in), in bits.
    std::uint8_t prefix_length = 0;
};

// Every unicast address of every interface, in the order the system gives them.
std::expected<std::vector<InterfaceAddress>, std::error_code> list_interface_addresses();

}  // namespace varnik::net
