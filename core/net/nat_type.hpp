#pragma once

#include <string_view>

namespace varnik::net {

// The NAT class of this device's network as STUN saw it.
enum class NatType { Easy, Hard, Unknown };

constexpr std::string_view to_text(NatType nat) {
    switch (nat) {
        case NatType::Easy:
            return "easy";
        case NatType::Hard:
            return "hard";
        case NatType::Unknown:
            break;
    }
    return "unknown";
}

}  // namespace varnik::net
