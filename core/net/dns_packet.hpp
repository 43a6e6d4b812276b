#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/bytes.hpp"
#include "net/candidate.hpp"

namespace varnik::net {

// The multicast DNS records a waiting host announces and a viewer asks for. Every number on the
// wire is big-endian. Names are written as plain label sequences (never compressed); names read
// from the network may be compressed.

inline constexpr std::string_view lan_service_type = "_varnik._udp.local";
inline constexpr std::uint32_t lan_record_ttl_secs = 120;
inline constexpr std::size_t max_lan_addresses = 16;
inline constexpr std::size_t max_lan_device_name_bytes = 100;

// Reading names: labels of at most 63 bytes, at most 16 compression pointers followed.
inline constexpr std::size_t max_dns_label_bytes = 63;
inline constexpr int max_dns_pointer_hops = 16;

namespace dns_type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
}  // namespace dns_type

enum class DnsPacketError { InvalidLanId, NoHostCandidate, TxtStringTooLong };

std::string_view to_text(DnsPacketError error);

// A host's name on the LAN: the first 4 bytes of the invite's session identifier as 8 lower-case
// hexadecimal digits.
std::string make_lan_id(const net::SessionId& session_id);
bool is_valid_lan_id(std::string_view lan_id);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence (a cut never leaves a lone lead or continuation byte behind).
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// What a viewer learns about one announcing host: every advertised address with the SRV port.
struct LanHost {
    std::string lan_id;
    std::string device_name;
    std::vector<asio::ip::udp::endpoint> addresses;

    friend bool operator==(const LanHost&, const LanHost&) = default;
};

// The host's one response packet, used for the unsolicited announcement and every answer: PTR
// (service type -> instance), SRV (port of the first host candidate, target "<lan_id>.local"),
// TXT ("v=1", "id=<lan_id>", "name=<device name cut to 100 bytes>") and one A/AAAA record per
// host candidate (kind Host; the first 16), all class IN with TTL 120 s. Only candidates of kind
// Host are advertised; at least one is needed.
std::expected<Bytes, DnsPacketError> encode_announcement(
    std::string_view lan_id, std::string_view device_name,
    std::span<const net::Candidate> host_candidates);

// The viewer's query: one question for the service type, type PTR, class IN with the
// unicast-response bit.
Bytes encode_query();

// Whether `packet` is a query (response bit clear) with at least one PTR question for the
// service type, compared without regard to ASCII letter case.
bool is_service_query(ByteView packet);

// The hosts a response announces. Records of other types or names and malformed records are
// skipped; an instance needs its SRV record and an "id=" in its TXT record to count. A packet
// that is not a response yields nothing.
std::vector<LanHost> parse_announcements(ByteView packet);

// One name read from a packet.
struct DnsName {
    // The name in lower case with dots between labels ("" for the root), or nothing when the
    // name breaks the rules (label over 63 bytes, pointer outside the packet, more than 16
    // pointers, unknown label type, truncated).
    std::optional<std::string> text;
    // Where the record data after the name starts, or nothing when the name's own bytes cannot
    // be delimited (the packet cannot be walked further).
    std::optional<std::size_t> end;
};

DnsName read_dns_name(ByteView packet, std::size_t offset);

}  // namespace varnik::net
