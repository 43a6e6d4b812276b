/*
 * Checks an encoder and parser for multicast DNS service packets from four sides. Packets
 * assembled by hand from byte and text pieces pin the encoder's exact output and feed the name
 * reader, the query matcher and the announcement parser. Other tests encode an announcement first
 * and parse it back, whole, shortened or with bytes overwritten, so the parser is measured against
 * what the encoder wrote. The last test wraps both kinds of packet in IPv4 and UDP headers, writes
 * them to a capture file and searches tshark's dissection of it, which is an opinion independent
 * of both encoder and parser.
 */
#include "net/dns_packet.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace varnik::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using net::Candidate;
using net::CandidateKind;

// Hand-written packets: raw bytes and ASCII text pieces, concatenated.
struct Piece {
    // Brace initialisation prefers this constructor, so {0} in a packet is a single zero byte and
    // not a null text pointer. Taking int lets values such as 0xc0 be written without casts; each
    // value is narrowed to one byte, so it has to lie in 0 to 255.
    Piece(std::initializer_list<int> bytes) {
        for (const int b : bytes) {
            data.push_back(static_cast<std::uint8_t>(b));
        }
    }
    // A literal would need two user conversions to become a Piece through string_view, which the
    // language does not chain, so this overload makes the step explicit. The terminating zero is
    // not copied; a name's root label must be written as {0}.
    Piece(const char* text) : Piece(std::string_view(text)) {}
    Piece(std::string_view text) : data(text.begin(), text.end()) {}
    Piece(const Bytes& bytes) : data(bytes) {}

    Bytes data;
};

// Joins the pieces in order and adds nothing: label lengths, record lengths and counts must all be
// spelled out by the caller, which is what allows wrong ones to be built too.
Bytes packet(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const auto& piece : pieces) {
        out.insert(out.end(), piece.data.begin(), piece.data.end());
    }
    return out;
}

Candidate host(const char* address, std::uint16_t port) {
    return {CandidateKind::Host, udp::endpoint(make_address(address), port)};
}

// The reflexive entry sits between the two host entries and has its own port, so a test notices if
// it leaks into the records or if its port is used for the service.
const std::vector<Candidate> two_hosts = {
    host("192.168.1.20", 50000),
    {CandidateKind::Reflexive, udp::endpoint(make_address("203.0.113.7"), 1234)},
    host("fd00::5", 50000),
};

// Names as labels, and class IN with a TTL of 120 s.
const Bytes service_name = packet({{7}, "_varnik", {4}, "_udp", {5}, "local", {0}});
// Takes 1+8 + 1+7 + 1+4 + 1+5 + 1 = 29 bytes, which is the PTR data length 0x1d in the exact-bytes
// test.
const Bytes instance_name =
    packet({{8}, "0a1b2c3d", {7}, "_varnik", {4}, "_udp", {5}, "local", {0}});
// Takes 16 bytes; with the six bytes of priority, weight and port in front it gives the SRV data
// length of 22 (0x16).
const Bytes host_name = packet({{8}, "0a1b2c3d", {5}, "local", {0}});
// Two bytes of class and four of TTL, so in a record it stands between the type and the data
// length.
const Bytes in_ttl_120 = {0x00, 0x01, 0x00, 0x00, 0x00, 0x78};

TEST(Announcement, IsByteExact) {
    // The header has ID 0, flags 0x8400 (response, authoritative) and five answers: PTR, SRV, TXT,
    // A and AAAA. Each name is written out in full, so an encoder that began to compress names
    // would fail here even though its packets stayed valid.
    const auto expected = packet({
        {0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00},
        // PTR: service type -> instance (29 bytes of data)
        service_name,
        {0x00, 0x0c},
        in_ttl_120,
        {0x00, 0x1d},
        instance_name,
        // SRV: priority 0, weight 0, port 50000, target 0a1b2c3d.local (22 bytes)
        instance_name,
        {0x00, 0x21},
        in_ttl_120,
        {0x00, 0x16},
        {0x00, 0x00, 0x00, 0x00, 0xc3, 0x50},
        host_name,
        // TXT: three strings (30 bytes)
        instance_name,
        {0x00, 0x10},
        in_ttl_120,
        {0x00, 0x1e},
        {3},
        "v=1",
        {11},
        "id=0a1b2c3d",
        {13},
        "name=Ana's PC",
        // A and AAAA of the two host candidates; the reflexive one is not a LAN address.
        host_name,
        {0x00, 0x01},
        in_ttl_120,
        {0x00, 0x04},
        {192, 168, 1, 20},
        host_name,
        {0x00, 0x1c},
        in_ttl_120,
        {0x00, 0x10},
        {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
    });
    const auto encoded = encode_announcement("0a1b2c3d", "Ana's PC", two_hosts);
    // The assertion ends the test on an error, so the dereference below it runs only when there is
    // a value.
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, expected);
}

TEST(Query, IsByteExact) {
    // Flags of zero make it a query, and the count of one stands in the question field. A question
    // ends after its class and has no TTL or data, hence the four bytes after the name.
    const auto expected = packet({
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        service_name,
        {0x00, 0x0c, 0x80, 0x01},  // PTR, IN with the unicast-response bit
    });
    EXPECT_EQ(encode_query(), expected);
}

TEST(LanId, IsTheFirstFourSessionBytesInLowerCaseHex) {
    // The fifth and sixth bytes are set to values that would be visible in the result if more than
    // four bytes were used.
    const net::SessionId session{0x0a, 0x1b, 0x2c, 0x3d, 0xff, 0xee};
    EXPECT_EQ(make_lan_id(session), "0a1b2c3d");
    // All four bytes have the top bit set, which would expose a sign extension in the hex
    // conversion, and their digits cover the letters a to f.
    const net::SessionId high{0xab, 0xcd, 0xef, 0x90};
    EXPECT_EQ(make_lan_id(high), "abcdef90");
}

TEST(Announcement, RefusesWhatCannotBeAnnounced) {
    // In turn: capitals, seven digits, nine digits, a letter outside a to f, an empty id, and
    // eight characters of which one is a space. The candidates are valid, so the id alone causes
    // the error.
    for (const char* lan_id : {"0A1B2C3D", "0a1b2c3", "0a1b2c3d0", "0a1b2c3g", "", "0a1b 2c3"}) {
        const auto encoded = encode_announcement(lan_id, "pc", two_hosts);
        ASSERT_FALSE(encoded) << lan_id;
        EXPECT_EQ(encoded.error(), DnsPacketError::InvalidLanId) << lan_id;
    }
    // The list is not empty, yet it has no candidate of kind Host, and that is what decides. The
    // id is valid, so this error cannot be mistaken for the one above.
    const std::vector<Candidate> no_host = {
        {CandidateKind::Upnp, udp::endpoint(make_address("203.0.113.7"), 5000)}};
    const auto encoded = encode_announcement("0a1b2c3d", "pc", no_host);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), DnsPacketError::NoHostCandidate);
}

TEST(Announcement, CarriesAtMostSixteenAddressesWithTheFirstCandidatesPort) {
    std::vector<Candidate> candidates;
    for (int i = 1; i <= 20; ++i) {
        candidates.push_back(
            host(("10.0.0." + std::to_string(i)).c_str(), static_cast<std::uint16_t>(40000 + i)));
    }
    const auto encoded = encode_announcement("0a1b2c3d", "pc", candidates);
    ASSERT_TRUE(encoded);
    EXPECT_EQ((*encoded)[6], 0);
    // Bytes 6 and 7 are the big-endian answer count: 3 + 16 = 19, so the last four of the 20
    // candidates are left out.
    EXPECT_EQ((*encoded)[7], 19);  // PTR, SRV, TXT and 16 addresses

    const auto hosts = parse_announcements(*encoded);
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_EQ(hosts[0].addresses.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(hosts[0].addresses[i], udp::endpoint(candidates[i].address.address(), 40001))
            << i;
    }
}

TEST(DeviceName, IsCutToOneHundredBytesAtACharacterBoundary) {
    // The kept field is the number of leading bytes that must survive the cut.
    struct Case {
        const char* what;
        std::string name;
        std::size_t kept;
    };
    const std::string a99(99, 'a');
    // Byte positions in the descriptions count from 1. With 99 letters and a two-byte character, a
    // plain cut at 100 would keep half of that character, so the result falls back to 99. With 96
    // letters and a four-byte character the sum is exactly 100 and the character stays.
    const std::vector<Case> cases = {
        {"150 ASCII", std::string(150, 'x'), 100},
        {"exactly 100", std::string(100, 'x'), 100},
        {"two-byte character on bytes 100-101", a99 + "\xc3\xa9" + "tail", 99},
        {"three-byte character on bytes 99-101", std::string(98, 'a') + "\xe2\x82\xac", 98},
        {"four-byte character ending on byte 100", std::string(96, 'a') + "\xf0\x9f\x98\x80z", 100},
        {"four-byte character on bytes 98-101", std::string(97, 'a') + "\xf0\x9f\x98\x80", 97},
        {"short Persian name", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", 8},
    };
    for (const auto& c : cases) {
        // The name is checked twice: directly on the cutting function, then after a trip through
        // the TXT record below, which shows that the encoder applies the same limit by itself.
        EXPECT_EQ(cut_utf8(c.name, 100), std::string_view(c.name).substr(0, c.kept)) << c.what;
        const std::vector<Candidate> one = {host("10.0.0.1", 9)};
        const auto encoded = encode_announcement("0a1b2c3d", c.name, one);
        ASSERT_TRUE(encoded) << c.what;
        const auto hosts = parse_announcements(*encoded);
        ASSERT_EQ(hosts.size(), 1u) << c.what;
        EXPECT_EQ(hosts[0].device_name, c.name.substr(0, c.kept)) << c.what;
    }
}

TEST(ServiceQuery, MatchesPtrQuestionsForTheServiceInAnyLetterCase) {
    // The answered field says whether the datagram has to count as a question for this service.
    struct Case {
        const char* what;
        Bytes datagram;
        bool answered;
    };
    // Each rejected packet differs from an accepted one in one respect, such as the response bit,
    // the type, one letter or an extra leading label. In the compressed case the first question
    // starts at 12 with a five-byte label, so the pointer value 17 lands on its "_udp" label and
    // completes the second name.
    const std::vector<Case> cases = {
        {"our query", encode_query(), true},
        {"capital letters",
         packet({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
                 {7},
                 "_VARNIK",
                 {4},
                 "_Udp",
                 {5},
                 "LOCAL",
                 {0},
                 {0x00, 0x0c, 0x00, 0x01}}),
         true},
        {"second question is ours, compressed against the first",
         packet({{0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0},
                 {4},
                 "_ssh",
                 {4},
                 "_udp",
                 {5},
                 "local",
                 {0},
                 {0x00, 0x0c, 0x00, 0x01},
                 {7},
                 "_varnik",
                 {0xc0, 17},
                 {0x00, 0x0c, 0x00, 0x01}}),
         true},
        {"response bit set",
         packet({{0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0}, service_name, {0x00, 0x0c, 0x00, 0x01}}),
         false},
        {"type A",
         packet({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, service_name, {0x00, 0x01, 0x00, 0x01}}),
         false},
        {"other service",
         packet({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
                 {7},
                 "_varnix",
                 {4},
                 "_udp",
                 {5},
                 "local",
                 {0},
                 {0x00, 0x0c, 0x00, 0x01}}),
         false},
        {"longer name",
         packet({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
                 {1},
                 "x",
                 service_name,
                 {0x00, 0x0c, 0x00, 0x01}}),
         false},
        {"question count 0",
         packet({{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, service_name, {0, 12, 0, 1}}), false},
        {"type field cut off", packet({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, service_name, {0x00}}),
         false},
        {"header only", packet({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}}), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_service_query(c.datagram), c.answered) << c.what;
    }
}

TEST(NameReader, FollowsTheRulesForLabelsAndPointers) {
    // An empty text means the name is invalid. The end is the offset just after the name where it
    // was read, not where a pointer led; it is empty when even that cannot be determined. The two
    // are independent: a bad pointer has no text but still ends two bytes on.
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t offset;
        std::optional<std::string> text;
        std::optional<std::size_t> end;
    };
    // Bytes 0-5: "ab" "c" root; names below start at 6 unless said otherwise.
    const auto base = [](std::initializer_list<Piece> rest) {
        // These six bytes are the target for the pointers in the cases, so changing them shifts
        // every offset and end below.
        Bytes out = packet({{2}, "ab", {1}, "c", {0}});
        const auto more = packet(rest);
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    // In "label then pointer" the label fills bytes 6 and 7 and the pointer 8 and 9, so the end is
    // 10 although reading continues at 0 and yields "q.ab.c". The root name is valid and gives
    // empty text, which differs from no text. Label types 0x40 and 0x80 are neither a length nor a
    // pointer, so nothing after them can be located.
    std::vector<Case> cases = {
        {"plain", base({}), 0, "ab.c", 6},
        {"root", base({{0}}), 6, "", 7},
        {"capitals fold", base({{3}, "XyZ", {0}}), 6, "xyz", 11},
        {"label then pointer", base({{1}, "Q", {0xc0, 0x00}}), 6, "q.ab.c", 10},
        {"pointer to itself", base({{0xc0, 6}}), 6, std::nullopt, 8},
        {"pointer past the end", base({{0xc0, 99}}), 6, std::nullopt, 8},
        {"pointer cut in half", base({{0xc0}}), 6, std::nullopt, std::nullopt},
        {"label type 0x40", base({{0x40}, "x"}), 6, std::nullopt, std::nullopt},
        {"label type 0x80", base({{0x80}, "x"}), 6, std::nullopt, std::nullopt},
        {"label runs past the end", base({{5}, "abc"}), 6, std::nullopt, std::nullopt},
        {"no terminating root", base({{1}, "x"}), 6, std::nullopt, std::nullopt},
    };
    // A 63-byte label is the longest there is.
    cases.push_back({"63-byte label", packet({{63}, std::string_view(std::string(63, 'k')), {0}}),
                     0, std::string(63, 'k'), 65});

    // Chains of pointers: the name at 0, then pointer i at 6 + 2i points to the one before it.
    const auto chain = [&](int hops) {
        Bytes out = packet({{2}, "ab", {1}, "c", {0}});
        for (int i = 0; i < hops; ++i) {
            // Pointer 0 goes to the name at 0, pointer 1 to offset 6, pointer 2 to offset 8.
            // Following the last one therefore takes as many hops as the chain has pointers.
            const int target = i == 0 ? 0 : 6 + 2 * (i - 1);
            out.push_back(0xc0);
            // The target fits in the pointer's low byte only while it is below 256; the longest
            // chain here reaches 36.
            out.push_back(static_cast<std::uint8_t>(target));
        }
        return out;
    };
    // The name is read from the last pointer, at size - 2. Sixteen hops are still followed.
    const auto sixteen = chain(16);
    cases.push_back({"16 pointers", sixteen, sixteen.size() - 2, "ab.c", sixteen.size()});
    // One hop more than allowed: the text is refused though no loop exists, while the end is still
    // known because the pointer itself is complete.
    const auto seventeen = chain(17);
    cases.push_back(
        {"17 pointers", seventeen, seventeen.size() - 2, std::nullopt, seventeen.size()});
    // Two pointers pointing at each other.
    cases.push_back({"pointer loop", base({{0xc0, 8}, {0xc0, 6}}), 6, std::nullopt, 8});

    for (const auto& c : cases) {
        // Text and end are compared separately, so a failure shows which of the two went wrong.
        const auto name = read_dns_name(c.bytes, c.offset);
        EXPECT_EQ(name.text, c.text) << c.what;
        EXPECT_EQ(name.end, c.end) << c.what;
    }
}

TEST(Announcements, RoundTrip) {
    const auto encoded = encode_announcement("0a1b2c3d", "Ana's PC", two_hosts);
    ASSERT_TRUE(encoded);
    // Two endpoints return from three candidates, since the reflexive one was never encoded. Both
    // carry the SRV port.
    const std::vector<LanHost> expected = {{"0a1b2c3d",
                                            "Ana's PC",
                                            {udp::endpoint(make_address("192.168.1.20"), 50000),
                                             udp::endpoint(make_address("fd00::5"), 50000)}}};
    EXPECT_EQ(parse_announcements(*encoded), expected);
}

// What another responder might send: compressed names in capitals, records in another order,
// the cache-flush bit, an unrelated record and two instances in one packet.
TEST(Announcements, ReadCompressedMixedCaseResponsesWithTwoInstances) {
    // Two records are counted as answers and seven as additional, so the parser has to read both
    // sections to find ports, names and addresses. Pointers are absolute offsets from the start of
    // the datagram: adding or removing a byte anywhere moves every later offset, and the pointers
    // and the offsets in the comments must then be worked out again.
    const auto datagram = packet({
        {0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07},
        // 12: PTR _varnik._udp.local -> 11111111.<12>; "local" is at 25, the data at 42
        {7},
        "_VARNIK",
        {4},
        "_UDP",
        {5},
        "LOCAL",
        {0},
        {0x00, 0x0c},
        in_ttl_120,
        {0x00, 0x0b},
        {8},
        "11111111",
        {0xc0, 12},
        // 53: PTR <12> -> 22222222.<12>; the data at 65
        {0xc0, 12},
        {0x00, 0x0c},
        in_ttl_120,
        {0x00, 0x0b},
        {8},
        "22222222",
        {0xc0, 12},
        // 76: A of H1.local, before its SRV record, with the cache-flush bit
        {2},
        "H1",
        {5},
        "local",
        {0},
        {0x00, 0x01, 0x80, 0x01, 0, 0, 0, 120, 0x00, 0x04},
        {10, 1, 1, 1},
        // 100: SRV <42>: port 4000, target <76>
        {0xc0, 42},
        {0x00, 0x21},
        in_ttl_120,
        {0x00, 0x08},
        {0, 0, 0, 0, 0x0f, 0xa0},
        {0xc0, 76},
        // 120: TXT <42>, key in capitals, no name
        {0xc0, 42},
        {0x00, 0x10},
        in_ttl_120,
        {0x00, 0x14},
        {3},
        "v=1",
        {11},
        "ID=11111111",
        {3},
        "n=x",
        // 152: SRV <65>: port 5000, target h2.<25>
        {0xc0, 65},
        {0x00, 0x21},
        in_ttl_120,
        {0x00, 0x0b},
        {0, 0, 0, 0, 0x13, 0x88},
        {2},
        "h2",
        {0xc0, 25},
        // 175: TXT <65>
        {0xc0, 65},
        {0x00, 0x10},
        in_ttl_120,
        {0x00, 0x14},
        {11},
        "id=22222222",
        {7},
        "name=B2",
        // 207: an unrelated CNAME of H1.local
        {0xc0, 76},
        {0x00, 0x05},
        in_ttl_120,
        {0x00, 0x02},
        {0xc0, 12},
        // 221: A of h2.local
        {2},
        "h2",
        {5},
        "local",
        {0},
        {0x00, 0x01},
        in_ttl_120,
        {0x00, 0x04},
        {10, 2, 2, 2},
    });
    // The first name is empty because its TXT record has no "name" key, and that does not discard
    // the host. The second SRV target reads as h2.LOCAL through the pointer to 25 and still has to
    // match the A record of h2.local. The CNAME adds nothing.
    const std::vector<LanHost> expected = {
        {"11111111", "", {udp::endpoint(make_address("10.1.1.1"), 4000)}},
        {"22222222", "B2", {udp::endpoint(make_address("10.2.2.2"), 5000)}},
    };
    EXPECT_EQ(parse_announcements(datagram), expected);
}

// Malformed packets are rejected, as a whole or record by record, without reading outside them.
TEST(Announcements, MalformedPartsAreSkipped) {
    const auto valid = *encode_announcement("0a1b2c3d", "pc", std::vector{host("10.0.0.1", 7)});
    // Layout: header 0-11; PTR owner 12-31, type/class/TTL/length 32-41, data 42-70; SRV owner
    // 71-99, class 102-103, length 108-109, data 110-131 (target from 116); TXT owner 132-160,
    // data 171-194; A owner 195-210, length 219-220, data 221-224.
    ASSERT_EQ(valid.size(), 225u);
    const std::vector<LanHost> whole = {
        {"0a1b2c3d", "pc", {udp::endpoint(make_address("10.0.0.1"), 7)}}};
    // A host whose PTR, SRV and TXT records are good is still reported when its only address
    // record is bad, with an empty address list.
    const std::vector<LanHost> host_without_address = {{"0a1b2c3d", "pc", {}}};
    // The change edits a copy of the valid packet in place and may also shorten it.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        std::vector<LanHost> expected;
    };
    // Damage to the PTR, SRV or TXT record leaves no host at all, while damage to the A record
    // costs only the address. A count of 200 with four records present must not discard those that
    // were read.
    const std::vector<Case> cases = {
        {"query, not response", [](Bytes& b) { b[2] = 0x00; }, {}},
        {"header cut", [](Bytes& b) { b.resize(11); }, {}},
        {"PTR owner is a pointer to itself",
         [](Bytes& b) {
             b[12] = 0xc0;
             b[13] = 12;
         },
         {}},
        {"PTR data is a pointer loop",
         [](Bytes& b) {
             // The pointer at 42 leads to itself. The record keeps its length, so the SRV, TXT and
             // A records are still in place, yet without a readable instance name from the PTR
             // they produce no host.
             b[42] = 0xc0;
             b[43] = 42;
         },
         {}},
        {"PTR owner label of 64 bytes", [](Bytes& b) { b[12] = 64; }, {}},
        {"PTR data length past the end",
         [](Bytes& b) {
             // Makes the length 0x4000, or 16384 bytes, in a packet of 225.
             b[40] = 0x40;
             b[41] = 0x00;
         },
         {}},
        {"SRV data without target",
         [](Bytes& b) {
             // The length drops from 22 to 6 and the 16 target bytes are removed with it, so the
             // records after it still start where the lengths say. Only the missing target is
             // wrong.
             b[109] = 6;
             b.erase(b.begin() + 116, b.begin() + 132);
         },
         {}},
        {"SRV of class CH", [](Bytes& b) { b[103] = 3; }, {}},
        {"TXT string overruns its record", [](Bytes& b) { b[171] = 200; }, {}},
        {"A record cut in the middle", [](Bytes& b) { b.resize(223); }, host_without_address},
        {"A record of 3 bytes",
         [](Bytes& b) {
             // Length and data shrink together, so the record fits the packet exactly and must be
             // refused for its size, not for running past the end.
             b[220] = 3;
             b.pop_back();
         },
         host_without_address},
        {"record count beyond the records", [](Bytes& b) { b[7] = 200; }, whole},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps the changes from adding up.
        Bytes datagram = valid;
        c.change(datagram);
        EXPECT_EQ(parse_announcements(datagram), c.expected) << c.what;
    }
}

TEST(Announcements, EveryTruncationAndByteFlipStaysInsideThePacket) {
    // All three share port 7, so an address kept from a shortened packet equals its counterpart in
    // the full result.
    const std::vector<Candidate> three = {host("10.0.0.1", 7), host("10.0.0.2", 7),
                                          host("fd00::9", 7)};
    const auto valid = *encode_announcement("0a1b2c3d", "name", three);
    const auto full = parse_announcements(valid);
    // The loop below reads full[0], so the test cannot go on without it.
    ASSERT_EQ(full.size(), 1u);

    // A cut packet never yields more than the whole one did.
    for (std::size_t size = 0; size < valid.size(); ++size) {
        // A shortened packet may give no host, or a host with fewer addresses; what it may not
        // give is an id or endpoint that the whole packet lacks.
        const auto hosts = parse_announcements(ByteView(valid).first(size));
        for (const auto& h : hosts) {
            EXPECT_EQ(h.lan_id, "0a1b2c3d") << size;
            for (const auto& address : h.addresses) {
                EXPECT_NE(std::find(full[0].addresses.begin(), full[0].addresses.end(), address),
                          full[0].addresses.end())
                    << size;
            }
        }
    }
    // Any single byte replaced by a length, type or pointer byte: the sanitizers watch the reads;
    // a packet with 3 address records never yields more than 3 addresses per host.
    for (std::size_t at = 0; at < valid.size(); ++at) {
        // 0x3f is the longest label length, 0x40 and 0x7f have a reserved label type, and 0xc0,
        // 0xc1 and 0xff begin a pointer.
        for (const std::uint8_t value : {0x00, 0x01, 0x3f, 0x40, 0x7f, 0xc0, 0xc1, 0xff}) {
            Bytes copy = valid;
            copy[at] = value;
            for (const auto& h : parse_announcements(copy)) {
                // The cast prints the value as a number; a uint8_t would be streamed as a
                // character.
                EXPECT_LE(h.addresses.size(), 3u) << at << " " << int(value);
            }
            (void)is_service_query(copy);
        }
    }
}

// ---- Wireshark's view of our packets ----

void put_le32(std::ofstream& out, std::uint32_t v) {
    // Shifting out the bytes gives little-endian order on any machine. For example 0x00040002 is
    // written as 02 00 04 00, which a reader takes as the 16-bit fields 2 and 4.
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.write(b, 4);
}

// An IPv4/UDP datagram around `payload` (UDP checksum 0: none, allowed over IPv4).
Bytes ipv4_udp(const std::array<std::uint8_t, 4>& from, std::uint16_t from_port,
               const std::array<std::uint8_t, 4>& to, std::uint16_t to_port, const Bytes& payload) {
    // 20 bytes of IPv4 header without options plus 8 of UDP header. The length fields are 16 bits
    // wide, so the total must not exceed 65535.
    const std::size_t total = 20 + 8 + payload.size();
    // 0x45 is version 4 with a header of five 32-bit words, 0x40 sets "don't fragment", 255 is the
    // TTL and 17 the protocol number of UDP. The last two bytes are the checksum and must be zero
    // while the sum is taken.
    Bytes ip = {0x45, 0, std::uint8_t(total >> 8), std::uint8_t(total), 0, 0, 0x40, 0, 255, 17,
                0,    0};
    ip.insert(ip.end(), from.begin(), from.end());
    ip.insert(ip.end(), to.begin(), to.end());
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) {
        // Adds the header as ten big-endian 16-bit words. This has to happen before the UDP header
        // is appended, though the fixed bound of 20 keeps the payload out in any case.
        sum += std::uint32_t(ip[i]) << 8 | ip[i + 1];
    }
    // Folds the carries back into the low 16 bits, repeating because a fold can carry again. For
    // the query packet below the sum is 0x32712, which folds to 0x2712 + 3 = 0x2715; its
    // complement 0xd8ea is stored as d8 ea.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    ip[10] = std::uint8_t(~sum >> 8);
    ip[11] = std::uint8_t(~sum);
    // The UDP length counts its own eight header bytes as well as the payload.
    const std::size_t udp_size = 8 + payload.size();
    const Bytes udp = {std::uint8_t(from_port >> 8),
                       std::uint8_t(from_port),
                       std::uint8_t(to_port >> 8),
                       std::uint8_t(to_port),
                       std::uint8_t(udp_size >> 8),
                       std::uint8_t(udp_size),
                       0,
                       0};
    ip.insert(ip.end(), udp.begin(), udp.end());
    ip.insert(ip.end(), payload.begin(), payload.end());
    return ip;
}

// A classic pcap file of raw IPv4 packets (link type 101).
void write_pcap(const std::filesystem::path& path, const std::vector<Bytes>& packets) {
    // Binary mode prevents newline translation, which would corrupt the packet bytes on some
    // platforms.
    std::ofstream out(path, std::ios::binary);
    // The magic number tells a reader the byte order of all the header fields, so it must be
    // written by the same function as the rest.
    put_le32(out, 0xa1b2c3d4);
    put_le32(out, 0x00040002);  // version 2.4
    put_le32(out, 0);           // time zone
    put_le32(out, 0);           // accuracy
    put_le32(out, 65535);       // snapshot length
    put_le32(out, 101);         // raw IP
    // A fixed start makes the file the same on every run, and the increment gives each packet its
    // own time.
    std::uint32_t second = 1700000000;
    for (const auto& p : packets) {
        put_le32(out, second++);
        put_le32(out, 0);
        // The captured length comes first, then the original length. They are equal because no
        // packet is cut to the snapshot length.
        put_le32(out, static_cast<std::uint32_t>(p.size()));
        put_le32(out, static_cast<std::uint32_t>(p.size()));
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
}

std::string run_tshark(const std::filesystem::path& file) {
    // The -n option turns off name lookups, so addresses and ports appear as numbers, and -V
    // prints every field. Error output is dropped, so a failed run shows up only as missing text.
    const std::string command = "tshark -n -r '" + file.string() + "' -V 2>/dev/null";
    std::string output;
    // If the pipe cannot be opened the result stays empty, which the caller checks for.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        // Appends exactly the bytes read, since the buffer is not zero-terminated, and stops at
        // end of output or on a read error.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return output;
}

TEST(Wireshark, DissectsAnnouncementAndQueryAsValidMulticastDns) {
    // A nonzero status means the shell did not find the program; the test is then skipped, not
    // failed.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed (./x test installs it)";
    }
    const auto announcement = encode_announcement("0a1b2c3d", "Ana's PC", two_hosts);
    ASSERT_TRUE(announcement);
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("varnik-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "mdns.pcap";
    // Destination port 5353 is what makes tshark choose its multicast DNS dissector. The query
    // leaves from port 40000, an ordinary port, in line with its request for a unicast response.
    write_pcap(file, {ipv4_udp({192, 168, 1, 20}, 5353, {224, 0, 0, 251}, 5353, *announcement),
                      ipv4_udp({192, 168, 1, 30}, 40000, {224, 0, 0, 251}, 5353, encode_query())});
    const auto text = run_tshark(file);
    // The output is already in memory, so the directory goes before the assertions, which could
    // otherwise end the test and leave it behind.
    std::filesystem::remove_all(dir);

    // Without this check, empty output would pass the search for problems at the end.
    ASSERT_FALSE(text.empty()) << "tshark printed nothing";
    // Each string may occur anywhere in the combined text of both packets. The QU question at the
    // end is how tshark shows the top bit of the class 0x8001.
    for (const char* expected : {
             "Multicast Domain Name System (response)",
             "Answer RRs: 5",
             "_varnik._udp.local: type PTR, class IN, 0a1b2c3d._varnik._udp.local",
             "0a1b2c3d._varnik._udp.local: type SRV, class IN, priority 0, weight 0, port 50000, "
             "target 0a1b2c3d.local",
             "0a1b2c3d._varnik._udp.local: type TXT, class IN",
             "TXT: v=1",
             "TXT: id=0a1b2c3d",
             "TXT: name=Ana's PC",
             "0a1b2c3d.local: type A, class IN, addr 192.168.1.20",
             "0a1b2c3d.local: type AAAA, class IN, addr fd00::5",
             "Time to live: 120",
             "Multicast Domain Name System (query)",
             "_varnik._udp.local: type PTR, class IN, \"QU\" question",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // A packet can contain all the expected fields and still be flagged, for instance for a wrong
    // length, so errors and warnings are looked for separately.
    for (const char* problem : {"Malformed", "[Expert Info (Error", "[Expert Info (Warning"}) {
        EXPECT_EQ(text.find(problem), std::string::npos) << problem << "\n" << text;
    }
}

}  // namespace
}  // namespace varnik::net
