#pragma once

// What the invite and answer codes tell the other device about this one's network side: where it
// may be reached, the session it belongs to and the key its hole-punch probes are made with.

#include <array>
#include <cstdint>

#include <asio/ip/udp.hpp>

namespace varnik::net {

// The number is what the codes carry and what orders candidates.
enum class CandidateKind : std::uint8_t { Host = 0, Upnp = 1, Reflexive = 2, Reserved = 3 };

struct Candidate {
    CandidateKind kind = CandidateKind::Host;
    asio::ip::udp::endpoint address;  // IPv6 flow label and scope are not carried

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

using SessionId = std::array<std::uint8_t, 16>;
using PunchKey = std::array<std::uint8_t, 16>;

}  // namespace varnik::net
