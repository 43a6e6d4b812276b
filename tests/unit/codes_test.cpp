/*
 * Checks the making, writing and reading of invite and answer codes, from single varint fields up
 * to the dashed text a person would retype. Helpers build payloads byte by byte and wrap them with
 * a matching CRC, so a bad field reaches the payload rules instead of being stopped by the
 * checksum. The same helpers produce the expected text for valid codes, next to two fixed
 * known-answer strings. Tables of cases then compare the decoded value, or the error, with what is
 * expected. The global allocation operators are replaced for the whole test program, and two
 * atomics shared with the last test record how much memory a decode asks for at once.
 */
#include "codes/codes.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

// Records the largest single allocation while a decode under test runs, so that a test can show
// that an untrusted declared length never reaches an allocation.
namespace {
// Off by default, so allocations by the test framework and by test setup are not recorded.
std::atomic<bool> tracking_allocations{false};
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

// Replaces the global operator for the whole program, so library containers pass through it too.
// When compare_exchange_weak fails it reloads seen, and the loop condition is tested again: with
// size 300 and seen 100, another thread storing 500 ends the loop without lowering the maximum.
void* operator new(std::size_t size) {
    if (tracking_allocations.load(std::memory_order_relaxed)) {
        std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
        while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must return a non-null pointer even for size zero. Asking for one byte avoids that.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// std::stable_sort's temporary buffer comes from the nothrow form; it must pair with the free
// below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Goes through the throwing form so that these allocations are recorded as well. The function
    // is noexcept, so a bad_alloc that left it would end the program; it has to become a null
    // result.
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form is needed as well because the compiler may call it when it knows the size. free()
// has no use for the size.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace varnik::codes {
namespace {

using asio::ip::make_address;
using Endpoint = asio::ip::udp::endpoint;

// A character's index is its value, so 'G' stands for 16. I, L, O and U are absent, which leaves
// I, L and O free to be read as mistyped digits.
constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// ---- hand-built payloads and texts, independent of the encoder under test ---------------------

Bytes leb(std::uint64_t value) {
    // Seven value bits go into a byte, so lengths follow from the value: 80 takes one byte, 1000
    // two, 50000 three and 1700000000 five. The payload sizes worked out in the tests below rest
    // on this.
    Bytes out;
    append_varint(out, value);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The values step by one in eight bits, so first + count - 1 should stay within 255 to avoid
// wrapping. counting(0xf0, 16) ends exactly at 0xff.
Bytes counting(std::uint8_t first, std::size_t count) {
    Bytes out(count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// Takes encoded bytes instead of numbers, so that a case can give an empty port, a short address
// or an overlong varint.
Bytes raw_candidate(Bytes kind, Bytes family, Bytes address, Bytes port) {
    return cat({kind, family, address, port});
}

// The kind is a plain number, not a CandidateKind, so that the undefined kind 4 can be written.
// With the defaults the result is 9 bytes: 1 kind, 1 family, 4 address and 3 port.
Bytes v4_candidate(std::uint8_t kind = 0, std::uint16_t port = 50000) {
    return raw_candidate(leb(kind), leb(0), {192, 168, 1, 20}, leb(port));
}

// count must not exceed bytes.size(), since the end iterator is computed without a check.
Bytes first_bytes(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// The count arrives already encoded and is not compared with items, which lets a case declare
// three candidates and supply two. It is taken by value and then grown into the result.
Bytes candidate_list(Bytes count, const std::vector<Bytes>& items) {
    for (const Bytes& item : items) {
        count.insert(count.end(), item.begin(), item.end());
    }
    return count;
}

// The truthful variant: the declared count is the number of items.
Bytes candidate_list(const std::vector<Bytes>& items) {
    return candidate_list(leb(items.size()), items);
}

// Field order of an invite; every field is raw bytes so that a case can break any one of them.
struct InviteParts {
    Bytes format_version = {1};
    Bytes protocol_version = leb(1);
    Bytes expires_at = leb(1700000000);
    Bytes candidates = candidate_list({v4_candidate()});
    Bytes trailing = {};

    // The patterns starting at 0x00, 0xa0 and 0xf0 must match known_invite(), because encoded
    // invites are compared with this output. With the defaults it gives 1 + 1 + 16 + 32 + 16 + 5 +
    // 10 = 81 bytes, so the punch key occupies offsets 50 to 65.
    Bytes build() const {
        return cat({format_version, protocol_version, counting(0x00, 16), counting(0xa0, 32),
                    counting(0xf0, 16), expires_at, candidates, trailing});
    }
};

struct AnswerParts {
    Bytes format_version = {1};
    Bytes candidates = candidate_list({v4_candidate()});
    Bytes trailing = {};

    // The 0x00 and 0x40 patterns must match known_answer(). The fields ahead of the candidate list
    // take 1 + 16 + 32 = 49 bytes, a number that a later case uses to cut the list off.
    Bytes build() const {
        return cat({format_version, counting(0x00, 16), counting(0x40, 32), candidates, trailing});
    }
};

// The text form of any payload: CRC-32 big-endian, base 32, groups of five.
std::string code_text(std::string_view prefix, Bytes payload) {
    // The CRC covers the payload alone, without the prefix, and must be taken before its own four
    // bytes are appended.
    const auto crc = static_cast<std::uint32_t>(::crc32(0, payload.data(), payload.size()));
    payload.insert(payload.end(),
                   {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                    static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    std::string chars;
    // Takes five bits at a time, highest bit first. An invite starting with bytes 01 01 00 gives
    // the groups 00000 00100 00000 10000, which are the characters "040G" at the start of the
    // known invite.
    for (std::size_t bit = 0; bit < payload.size() * 8; bit += 5) {
        unsigned value = 0;
        for (std::size_t i = bit; i < bit + 5; ++i) {
            // Bits past the last byte read as zero. The length check must come first, since
            // payload[i / 8] would otherwise be read beyond the end while the last character is
            // filled.
            const bool set = i < payload.size() * 8 && ((payload[i / 8] >> (7 - i % 8)) & 1);
            value = (value << 1) | (set ? 1 : 0);
        }
        chars.push_back(alphabet[value]);
    }
    std::string text(prefix);
    // The dash goes before each group, so it also separates the prefix, and no dash follows the
    // last group. substr stops at the end of the string, which leaves the last group with one to
    // five characters.
    for (std::size_t i = 0; i < chars.size(); i += 5) {
        text += "-" + chars.substr(i, 5);
    }
    return text;
}

std::string without_dashes(std::string text) {
    std::erase(text, '-');
    return text;
}

// Turns success into nullopt, so one table column can hold both outcomes and a comparison with a
// CodeError fails cleanly when decoding unexpectedly succeeded.
template <typename T>
std::optional<CodeError> error_of(const std::expected<T, CodeError>& result) {
    return result ? std::nullopt : std::optional(result.error());
}

// Gives the same bytes as counting() with the same start, which ties the typed values to the
// hand-built payloads.
Fingerprint fingerprint_from(std::uint8_t first) {
    Fingerprint out{};
    std::iota(out.begin(), out.end(), first);
    return out;
}

SessionId session_from(std::uint8_t first) {
    SessionId out{};
    std::iota(out.begin(), out.end(), first);
    return out;
}

// make_address throws on text that is not an IP address, so a typing mistake in a table ends that
// test with an exception.
Candidate candidate(CandidateKind kind, const char* address, std::uint16_t port) {
    return {kind, Endpoint(make_address(address), port)};
}

// The known-answer vector; its text was computed by an independent script (Python's zlib and
// base64 with the alphabet translated).
InviteCode known_invite() {
    // format_version and protocol_version are left at their defaults, which the known text expects
    // to be 1. Changing any value here invalidates known_invite_text, and the session id, keys and
    // expiry are also repeated in InviteParts.
    InviteCode invite;
    invite.session_id = session_from(0x00);
    invite.host_fingerprint = fingerprint_from(0xa0);
    std::iota(invite.punch_key.begin(), invite.punch_key.end(), std::uint8_t{0xf0});
    invite.expires_at = 1700000000;
    invite.candidates = {candidate(CandidateKind::Host, "192.168.1.20", 50000),
                         candidate(CandidateKind::Reflexive, "2001:db8::1", 443)};
    return invite;
}

// The payload is 101 bytes: 71 before the list, 1 for the count, 9 for the IPv4 and 20 for the
// IPv6 candidate. With the CRC that is 840 bits, exactly 168 characters, hence 33 full groups and
// a last one of three with no pad bits.
constexpr std::string_view known_invite_text =
    "HD1-040G0-0820C-20A1G-7104G-M2RC1-M70Z8-51MAH-T99D6-MYMAK-ANBNJ-PTXBX-GP6SB-7D5NP-TVVHE-"
    "DTQEY-BVFNZ-Y3RZ5-WZMYQ-VFFY7-SZBXZ-SZFYZ-Y0E5K-XA0R1-00060-N00H9-M460C-10280-11PW0-00000-"
    "00000-00000-000DV-0DE2P-Z1T";

AnswerCode known_answer() {
    AnswerCode answer;
    answer.session_id = session_from(0x00);
    answer.viewer_fingerprint = fingerprint_from(0x40);
    answer.candidates = {candidate(CandidateKind::Upnp, "203.0.113.7", 16384)};
    return answer;
}

// 59 payload bytes and 4 CRC bytes make 504 bits, so the 101st character carries four data bits
// and one zero pad bit. That is why the last group is a lone "8".
constexpr std::string_view known_answer_text =
    "HA1-04002-0G30G-2GC1R-81450-P30D1-R7M0G-A28D2-4AHJ7-914MM-JTC9N-74YM2-HA99N-8NAPA-XC5JP-"
    "JVBHE-NWQR1-040CP-03H0Y-0800A-97GXX-8";

// ---- errors and clock -----------------------------------------------------------------------

TEST(CodeErrorTest, EveryKindHasItsTextAndCode) {
    struct Case {
        CodeError error;
        std::string_view text;
        ErrorCode code;
    };
    const Case cases[] = {
        {CodeError::Malformed, "the code is malformed", ErrorCode::ConnCodeInvalid},
        {CodeError::Expired, "the code has expired", ErrorCode::ConnCodeExpired},
        {CodeError::Incompatible, "the code was made by an incompatible version",
         ErrorCode::ConnVersionIncompatible},
        {CodeError::RandomFailed, "the system random source failed", ErrorCode::InternalError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_text(c.error), c.text);
        EXPECT_EQ(to_code(c.error), c.code) << c.text;
    }
}

// Both ends must stop at the limit instead of wrapping. A plain cast to 32 bits would turn
// 4294967296 and 8589934592 into 0, and -1 into 4294967295. The cases with milliseconds show that
// a fraction is dropped, not rounded up.
TEST(UnixSecondsTest, ClampsToTheUnsigned32BitRange) {
    using namespace std::chrono;
    struct Case {
        system_clock::duration since_epoch;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {seconds(0), 0},
        {seconds(-1), 0},
        {-milliseconds(500), 0},
        {-hours(24 * 365 * 100), 0},
        {seconds(1700000000) + milliseconds(999), 1700000000},
        {seconds(4294967295LL), 4294967295u},
        {seconds(4294967296LL), 4294967295u},
        {seconds(8589934592LL), 4294967295u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unix_seconds(system_clock::time_point(c.since_epoch)), c.expected)
            << duration_cast<milliseconds>(c.since_epoch).count() << " ms";
    }
}

// ---- candidate limit --------------------------------------------------------------------------

// Candidates are told apart by port; the address is the same for all.
std::vector<Candidate> by_kind_and_port(std::vector<std::pair<CandidateKind, int>> items) {
    // Goes through candidate() for both input and expected lists, so a comparison covers kind,
    // port and order together.
    std::vector<Candidate> out;
    for (auto [kind, port] : items) {
        out.push_back(candidate(kind, "10.0.0.1", static_cast<std::uint16_t>(port)));
    }
    return out;
}

// Candidates that are not Host claim the eight places first, and Host ones fill what is left, yet
// the result lists Host first, then Upnp, Reflexive and Reserved. Ten Host and one Reflexive
// therefore give Host 1 to 7 followed by the Reflexive one. With four Upnp and five Reflexive,
// Host 50 and Reflexive 9 drop out.
TEST(LimitCandidatesTest, KeepsOutsideCandidatesFirstAndFillsWithHostOnes) {
    constexpr auto H = CandidateKind::Host;
    constexpr auto U = CandidateKind::Upnp;
    constexpr auto R = CandidateKind::Reflexive;
    constexpr auto X = CandidateKind::Reserved;
    struct Case {
        const char* name;
        std::vector<std::pair<CandidateKind, int>> input;
        std::vector<std::pair<CandidateKind, int>> expected;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"ten host and one reflexive",
         {{H, 1},
          {H, 2},
          {H, 3},
          {H, 4},
          {H, 5},
          {R, 100},
          {H, 6},
          {H, 7},
          {H, 8},
          {H, 9},
          {H, 10}},
         {{H, 1}, {H, 2}, {H, 3}, {H, 4}, {H, 5}, {H, 6}, {H, 7}, {R, 100}}},
        {"nine upnp and reflexive leave no room for host",
         {{R, 1}, {H, 50}, {U, 2}, {R, 3}, {U, 4}, {R, 5}, {U, 6}, {R, 7}, {U, 8}, {R, 9}},
         {{U, 2}, {U, 4}, {U, 6}, {U, 8}, {R, 1}, {R, 3}, {R, 5}, {R, 7}}},
        {"few of every kind, stable within a kind",
         {{X, 1}, {R, 2}, {H, 3}, {U, 4}, {H, 5}, {R, 6}},
         {{H, 3}, {H, 5}, {U, 4}, {R, 2}, {R, 6}, {X, 1}}},
        {"exactly eight others",
         {{H, 0}, {R, 1}, {R, 2}, {R, 3}, {R, 4}, {U, 5}, {U, 6}, {X, 7}, {X, 8}},
         {{U, 5}, {U, 6}, {R, 1}, {R, 2}, {R, 3}, {R, 4}, {X, 7}, {X, 8}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(limit_candidates(by_kind_and_port(c.input)), by_kind_and_port(c.expected))
            << c.name;
    }
}

TEST(LimitCandidatesTest, KeepsTheGatheringOrderWithinAKindForLongLists) {
    // Long enough that an unstable sort actually partitions instead of inserting.
    std::vector<std::pair<CandidateKind, int>> input;
    std::vector<std::pair<CandidateKind, int>> expected;
    const CandidateKind cycle[] = {CandidateKind::Reflexive, CandidateKind::Upnp,
                                   CandidateKind::Host};
    // port % 3 picks the kind: 1 is Upnp, 2 is Host and 0 is Reflexive, so Upnp gets the eight
    // ports 1, 4, 7 up to 22. They fill the limit alone, which shows that Upnp outranks Reflexive
    // before the list is cut; a cut in gathering order would have kept some Reflexive ones.
    for (int port = 1; port <= 24; ++port) {
        input.emplace_back(cycle[port % 3], port);
        if (cycle[port % 3] == CandidateKind::Upnp) {
            expected.emplace_back(CandidateKind::Upnp, port);
        }
    }
    // The expected list holds Upnp entries only, which is right just as long as they fill the
    // limit exactly. A different max_code_candidates stops the test here instead of giving a
    // confusing mismatch.
    ASSERT_EQ(expected.size(), max_code_candidates);
    EXPECT_EQ(limit_candidates(by_kind_and_port(input)), by_kind_and_port(expected));
}

// ---- making codes -----------------------------------------------------------------------------

// Hands out 1, 2, 3, ... and fails on the given call (counting from 1).
struct ScriptedRandom {
    // Zero means that no call fails, because calls is already 1 when it is first compared.
    int fail_on_call = 0;
    int calls = 0;
    std::uint8_t next = 1;

    // The returned function keeps a pointer to this object, so the object must outlive it. The
    // state carries over between calls, which is what makes the order of draws visible.
    RandomSource source() {
        return [this](std::span<std::uint8_t> out) {
            // A failing call leaves the buffer untouched and does not advance next.
            if (++calls == fail_on_call) {
                return false;
            }
            for (auto& byte : out) {
                byte = next++;
            }
            return true;
        };
    }
};

// The first draw fills the 16 session id bytes with 1 to 16 and the second fills the punch key
// with 17 to 32. Swapped draws, or one draw used for both, would give different values. The expiry
// is now plus lifetime, 1000 + 600.
TEST(MakeInviteTest, DrawsSessionIdThenPunchKeyAndLimitsCandidates) {
    ScriptedRandom random;
    std::vector<Candidate> candidates = by_kind_and_port(
        {{CandidateKind::Reflexive, 9}, {CandidateKind::Host, 1}, {CandidateKind::Upnp, 5}});

    auto invite = make_invite(fingerprint_from(0xa0), candidates, 1000, 600, random.source());

    ASSERT_TRUE(invite.has_value());
    EXPECT_EQ(invite->format_version, 1);
    EXPECT_EQ(invite->protocol_version, 1);
    EXPECT_EQ(invite->session_id, session_from(1));
    EXPECT_EQ(invite->punch_key, PunchKey(session_from(17)));
    EXPECT_EQ(invite->host_fingerprint, fingerprint_from(0xa0));
    EXPECT_EQ(invite->expires_at, 1600u);
    EXPECT_EQ(invite->candidates, limit_candidates(candidates));
}

// Call 1 is the session id and call 2 the punch key. Failing the second shows that an invite whose
// id was already drawn is still refused as a whole.
TEST(MakeInviteTest, EitherFailedDrawIsRandomFailed) {
    for (int fail_on_call : {1, 2}) {
        ScriptedRandom random{.fail_on_call = fail_on_call};
        auto invite = make_invite(fingerprint_from(0), {}, 1000, 600, random.source());
        EXPECT_EQ(error_of(invite), CodeError::RandomFailed) << "failing draw " << fail_on_call;
    }
}

// The sum must stop at the 32-bit maximum. 4294966695 + 600 lands on it exactly, while one second
// more would wrap to 0 and make a new invite look long expired.
TEST(MakeInviteTest, ExpiryTimeSaturates) {
    struct Case {
        std::uint32_t now;
        std::uint32_t ttl;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {1700000000, 600, 1700000600},
        {4294966695u, 600, 4294967295u},
        {4294966696u, 600, 4294967295u},
        {4294967295u, 4294967295u, 4294967295u},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        ScriptedRandom random;
        auto invite = make_invite(fingerprint_from(0), {}, c.now, c.ttl, random.source());
        ASSERT_TRUE(invite.has_value());
        EXPECT_EQ(invite->expires_at, c.expected) << c.now << " + " << c.ttl;
    }
}

// Leaves out the random source argument to use the default one. Equal 16-byte values from a
// working source are too unlikely to matter, so the inequalities are dependable; the last one
// would catch a single draw used for both fields.
TEST(MakeInviteTest, SystemRandomSourceGivesFreshKeys) {
    auto first = make_invite(fingerprint_from(0), {}, 1000, 600);
    auto second = make_invite(fingerprint_from(0), {}, 1000, 600);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->session_id, second->session_id);
    EXPECT_NE(first->punch_key, second->punch_key);
    EXPECT_NE(first->session_id, first->punch_key);
}

// Ports 3, 6, 9 and 12 are Reflexive and the other eight are Host, so the limit really has to drop
// four Host ones. The session id must be the invite's own, since it is what links the two codes.
TEST(MakeAnswerTest, CopiesTheSessionIdAndLimitsCandidates) {
    InviteCode invite = known_invite();
    std::vector<Candidate> candidates;
    for (int port = 1; port <= 12; ++port) {
        candidates.push_back(
            candidate(port % 3 == 0 ? CandidateKind::Reflexive : CandidateKind::Host, "10.0.0.1",
                      static_cast<std::uint16_t>(port)));
    }

    AnswerCode answer = make_answer(invite, fingerprint_from(0x40), candidates);

    EXPECT_EQ(answer.format_version, 1);
    EXPECT_EQ(answer.session_id, invite.session_id);
    EXPECT_EQ(answer.viewer_fingerprint, fingerprint_from(0x40));
    EXPECT_EQ(answer.candidates, limit_candidates(candidates));
    EXPECT_EQ(answer.candidates.size(), max_code_candidates);
}

// The invite goes through text first, so the check runs on the expiry as decoded. The limit is
// inclusive: 1700000600 is accepted and 1700000601 is not.
TEST(CheckExpiryTest, TheExpirySecondIsStillAccepted) {
    ScriptedRandom random;
    auto made = make_invite(fingerprint_from(0), {}, 1700000000, 600, random.source());
    ASSERT_TRUE(made.has_value());
    auto invite = decode_invite(encode_invite(*made));
    ASSERT_TRUE(invite.has_value());

    EXPECT_TRUE(check_expiry(*invite, 1700000000).has_value());
    EXPECT_TRUE(check_expiry(*invite, invite->expires_at).has_value());
    EXPECT_EQ(error_of(check_expiry(*invite, invite->expires_at + 1)), CodeError::Expired);

    InviteCode never_expires = *invite;
    // No 32-bit time is later than this value, so an expiry that saturated cannot be passed.
    never_expires.expires_at = 4294967295u;
    EXPECT_TRUE(check_expiry(never_expires, 4294967295u).has_value());
}

// ---- text form --------------------------------------------------------------------------------

TEST(CodeTextTest, MatchesIndependentlyComputedVectors) {
    // Encoding and decoding are each held against the fixed text. A round trip alone would not
    // notice a mistake made the same way in both directions.
    EXPECT_EQ(encode_invite(known_invite()), known_invite_text);
    EXPECT_EQ(encode_answer(known_answer()), known_answer_text);
    EXPECT_EQ(decode_invite(known_invite_text), known_invite());
    EXPECT_EQ(decode_answer(known_answer_text), known_answer());
}

// Compares against bytes laid out by hand, so two swapped fields fail here even if the decoder
// swaps them back.
TEST(CodeTextTest, PayloadIsTheFieldsInOrder) {
    InviteCode invite = known_invite();
    invite.candidates = {candidate(CandidateKind::Host, "192.168.1.20", 50000)};
    EXPECT_EQ(encode_invite(invite), code_text("HD1", InviteParts{}.build()));

    AnswerCode answer = known_answer();
    answer.candidates = {candidate(CandidateKind::Host, "192.168.1.20", 50000)};
    EXPECT_EQ(encode_answer(answer), code_text("HA1", AnswerParts{}.build()));
}

// Ports from 16384 up need three varint bytes, making each candidate 9 bytes: 71 + 1 + 27 = 99.
// With the CRC that is 824 bits, so 165 characters in 33 groups. Every group adds a dash, giving 3
// + 165 + 33 = 201.
TEST(CodeTextTest, ThreeIpv4CandidatesWithHighPortsMakeA201CharacterInvite) {
    InviteCode invite = known_invite();
    invite.candidates = {candidate(CandidateKind::Host, "192.168.1.20", 50000),
                         candidate(CandidateKind::Upnp, "198.51.100.4", 16384),
                         candidate(CandidateKind::Reflexive, "203.0.113.9", 65535)};
    const Bytes payload =
        InviteParts{.candidates = candidate_list({
                        v4_candidate(0, 50000),
                        raw_candidate(leb(1), leb(0), {198, 51, 100, 4}, leb(16384)),
                        raw_candidate(leb(2), leb(0), {203, 0, 113, 9}, leb(65535)),
                    })}
            .build();
    const std::string text = encode_invite(invite);

    EXPECT_EQ(payload.size(), 99u);
    EXPECT_EQ(text, code_text("HD1", payload));
    EXPECT_EQ(text.size(), 201u);
}

TEST(CodeTextTest, IsPrefixThenGroupsOfFive) {
    const std::string text = encode_invite(known_invite());
    ASSERT_TRUE(text.starts_with("HD1-"));
    // Position 4 is just past "HD1-". The loop ends at the group with no dash after it, the one
    // group allowed to be shorter than five.
    std::size_t group_start = 4;
    while (true) {
        const std::size_t dash = text.find('-', group_start);
        const std::size_t length = (dash == std::string::npos ? text.size() : dash) - group_start;
        if (dash == std::string::npos) {
            EXPECT_GE(length, 1u);
            EXPECT_LE(length, 5u);
            break;
        }
        EXPECT_EQ(length, 5u) << "group at " << group_start;
        group_start = dash + 1;
    }
    EXPECT_EQ(text.substr(4).find_first_not_of("-0123456789ABCDEFGHJKMNPQRSTVWXYZ"),
              std::string::npos);
}

// ---- round trips ------------------------------------------------------------------------------

std::vector<Candidate> eight_candidates() {
    // The ports sit on varint length boundaries: 127 and 128, 16383 and 16384, plus 0 and 65535.
    // The last address is IPv4-mapped and must come back as IPv6, not be folded into a four-byte
    // address.
    return {candidate(CandidateKind::Host, "192.168.1.20", 50000),
            candidate(CandidateKind::Host, "fe80::1:2:3:4", 1),
            candidate(CandidateKind::Host, "10.0.0.1", 0),
            candidate(CandidateKind::Upnp, "198.51.100.4", 16383),
            candidate(CandidateKind::Upnp, "2001:db8::ffff:1", 16384),
            candidate(CandidateKind::Reflexive, "203.0.113.9", 65535),
            candidate(CandidateKind::Reflexive, "2001:db8:85a3::8a2e:370:7334", 128),
            candidate(CandidateKind::Reserved, "::ffff:192.0.2.1", 127)};
}

TEST(RoundTripTest, InviteAndAnswerSurviveEncoding) {
    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
    };
    const Case cases[] = {
        {"no candidates", {}},
        {"one IPv4 candidate", {candidate(CandidateKind::Reflexive, "203.0.113.9", 3478)}},
        {"one IPv6 candidate with a three-byte port",
         {candidate(CandidateKind::Host, "2001:db8::1", 40000)}},
        {"eight candidates", eight_candidates()},
    };
    for (const Case& c : cases) {
        InviteCode invite = known_invite();
        // The largest expiry has all 32 bits set, so a round trip that loses high bits would show.
        invite.expires_at = 4294967295u;
        invite.candidates = c.candidates;
        EXPECT_EQ(decode_invite(encode_invite(invite)), invite) << c.name;

        AnswerCode answer = known_answer();
        answer.candidates = c.candidates;
        EXPECT_EQ(decode_answer(encode_answer(answer)), answer) << c.name;
    }
}

// A scope id names an interface on the local machine and means nothing to the other side, so the
// decoded address must have scope 0 while its 16 bytes stay the same.
TEST(RoundTripTest, Ipv6ScopeIsNotCarried) {
    InviteCode invite = known_invite();
    asio::ip::address_v6 scoped = make_address("fe80::1").to_v6();
    scoped.scope_id(7);
    invite.candidates = {{CandidateKind::Host, Endpoint(scoped, 5000)}};

    auto decoded = decode_invite(encode_invite(invite));

    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->candidates.size(), 1u);
    const asio::ip::address address = decoded->candidates[0].address.address();
    ASSERT_TRUE(address.is_v6());
    EXPECT_EQ(address.to_v6().scope_id(), 0u);
    EXPECT_EQ(address.to_v6().to_bytes(), scoped.to_bytes());
    EXPECT_EQ(decoded->candidates[0].address.port(), 5000);
}

// ---- tolerant parser --------------------------------------------------------------------------

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text. Without that, replacing "-" by "--" would keep
    // finding its own output and never end. from must not be empty.
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

std::string insert_every(std::string_view text, std::size_t every, std::string_view filler) {
    std::string out;
    // Counts bytes of the source text, not of the output: "ABCDE" with every = 2 and filler "."
    // gives "AB.CD.E". It would split multi-byte characters, so the source should be ASCII; the
    // filler may be longer UTF-8.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0 && i % every == 0) {
            out += filler;
        }
        out += text[i];
    }
    return out;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so the character is passed as
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(TolerantParserTest, RetypedCodesDecodeToTheSameValue) {
    const std::string text(known_invite_text);
    // The substitutions below only mean something if the code has these digits.
    ASSERT_NE(text.find('0', 4), std::string::npos);
    ASSERT_NE(text.find('1', 4), std::string::npos);

    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"lower case", lower(text)},
        {"spaces for dashes", replace_all(text, "-", " ")},
        {"spaces around", "  " + text + " "},
        {"line breaks", insert_every(text, 16, "\n")},
        {"CR LF line breaks", insert_every(text, 16, "\r\n")},
        {"tabs", insert_every(text, 7, "\t")},
        {"vertical tab and form feed", insert_every(text, 9, "\v\f")},
        {"non-breaking spaces", replace_all(text, "-", "\u00A0")},
        {"next line", insert_every(text, 11, "\u0085")},
        {"ideographic space", insert_every(text, 11, "\u3000")},
        {"line and paragraph separators", insert_every(text, 13, "\u2028\u2029")},
        {"ogham, em and narrow no-break spaces", insert_every(text, 5, "\u1680\u2003\u202F")},
        {"medium mathematical space", insert_every(text, 3, "\u205F")},
        {"no dashes", without_dashes(text)},
        {"doubled dashes", replace_all(text, "-", "--")},
        {"letter O for zero", replace_all(text, "0", "O")},
        {"letter I for one", replace_all(text, "1", "I")},
        {"letter L for one", replace_all(text, "1", "L")},
        {"lower-case o, i and l", replace_all(replace_all(lower(text), "0", "o"), "1", "l")},
        {"everything at once",
         insert_every(replace_all(lower(without_dashes(text)), "1", "l"), 10, " \r\n\u00A0")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_invite(c.text), known_invite()) << c.name << ": " << c.text;
    }
    EXPECT_EQ(decode_answer(replace_all(lower(std::string(known_answer_text)), "-", " ")),
              known_answer());
}

TEST(TolerantParserTest, MalformedTexts) {
    const std::string text(known_invite_text);
    const std::size_t middle = text.size() / 2;
    // Swaps one byte for by, which may be longer. The middle of this text falls inside a group, so
    // a character of the code is lost, not a dash.
    auto replaced_at = [&](std::size_t pos, std::string_view by) {
        std::string out = text;
        out.replace(pos, 1, by);
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // The bytes C0 A0 would come out as an ordinary space in a decoder that accepts overlong
    // forms, and a C2 at the end is a lead byte with nothing after it. The last two cases have a
    // correct CRC, so they have to be refused for their payload length.
    const Case cases[] = {
        {"empty", ""},
        {"prefix only", "HD1-"},
        {"answer prefix", "HA1" + text.substr(3)},
        {"unknown prefix", "HX1" + text.substr(3)},
        {"zero-width space is not white space", insert_every(text, 10, "\u200B")},
        {"punctuation", replaced_at(middle, ".")},
        {"invalid UTF-8 byte", replaced_at(middle, "\xFF")},
        {"overlong UTF-8 space", insert_every(text, 10, "\xC0\xA0")},
        {"truncated UTF-8 sequence", text + "\xC2"},
        {"CRC only", code_text("HD1", {})},
        {"one payload byte", code_text("HD1", {1})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(decode_invite(c.text)), CodeError::Malformed) << c.name;
    }
}

TEST(TolerantParserTest, LeftOverBitsMustBeFewAndZero) {
    // 66 payload bytes + 4 CRC bytes = 560 bits = 112 characters: no bits left over. Appending
    // one zero character leaves 5 zero bits and no new byte, so only the count rule refuses it.
    const Bytes even =
        AnswerParts{.candidates = candidate_list({v4_candidate(0, 1000), v4_candidate(0, 1000)})}
            .build();
    // Guards the arithmetic of the case: if the payload size changed, the appended zero might
    // complete a byte and another rule would refuse the text.
    ASSERT_EQ((even.size() + 4) * 8 % 5, 0u);
    const std::string even_text = code_text("HA1", even);
    ASSERT_TRUE(decode_answer(even_text).has_value());
    EXPECT_EQ(error_of(decode_answer(even_text + "0")), CodeError::Malformed);

    // 57 + 4 bytes = 488 bits leave 2 zero pad bits in the 98th character; setting one of them
    // keeps every decoded byte, and so the CRC, intact.
    const Bytes padded = AnswerParts{.candidates = candidate_list({v4_candidate(0, 80)})}.build();
    ASSERT_EQ((padded.size() + 4) * 8 % 5, 3u);  // 2 pad bits
    const std::string padded_text = code_text("HA1", padded);
    ASSERT_TRUE(decode_answer(padded_text).has_value());
    std::string flipped = padded_text;
    const auto last = alphabet.find(flipped.back());
    // The low two bits of the last character are the pad bits, so both must be zero in a proper
    // text. Setting the lowest one changes the character and nothing else.
    ASSERT_EQ(last & 0x3, 0u);
    flipped.back() = alphabet[last | 0x1];
    EXPECT_EQ(error_of(decode_answer(flipped)), CodeError::Malformed);
}

// Every other base-32 character is caught by the CRC; "U" and non-ASCII letters are never valid,
// wherever they stand and whatever value a faulty decoder might give them.
TEST(TolerantParserTest, AnySingleCharacterChangeIsMalformed) {
    std::vector<std::string> replacements = {"U", "u", "\u0410" /* Cyrillic A */,
                                             "\u00C9" /* E acute */};
    for (char c : alphabet) {
        replacements.emplace_back(1, c);
    }
    for (std::string_view text : {known_invite_text, known_answer_text}) {
        const bool invite = text.starts_with("HD1");
        // Starts after the prefix and skips dashes, which carry no data. In the answer's last
        // character one bit is padding, so changing "8" to "9" leaves the CRC intact and is caught
        // by the zero-padding rule.
        for (std::size_t pos = 4; pos < text.size(); ++pos) {
            if (text[pos] == '-') {
                continue;
            }
            for (const std::string& replacement : replacements) {
                // Putting the same character back would give a valid code.
                if (replacement == text.substr(pos, 1)) {
                    continue;
                }
                std::string changed(text);
                changed.replace(pos, 1, replacement);
                auto error =
                    invite ? error_of(decode_invite(changed)) : error_of(decode_answer(changed));
                ASSERT_EQ(error, CodeError::Malformed)
                    << "position " << pos << " changed to " << replacement;
            }
        }
    }
}

// Both texts have a correct checksum, so the prefix has to tell the kinds apart.
TEST(TolerantParserTest, CodeOfTheOtherKindIsMalformed) {
    EXPECT_EQ(error_of(decode_answer(known_invite_text)), CodeError::Malformed);
    EXPECT_EQ(error_of(decode_invite(known_answer_text)), CodeError::Malformed);
}

// ---- payload layout ---------------------------------------------------------------------------

std::vector<Bytes> repeated(const Bytes& item, std::size_t count) {
    return std::vector<Bytes>(count, item);
}

// The outcomes fix the order of checks. The layout is parsed to its end first, so version 2 with a
// trailing byte is Malformed. The versions come next, and the candidate count last, so version 2
// with nine candidates is Incompatible, while version 1 with nine is Malformed.
TEST(PayloadTest, InviteLayoutLimitsAndVersions) {
    const auto Malformed = CodeError::Malformed;
    const auto Incompatible = CodeError::Incompatible;
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<CodeError> expected;
    };
    // Varints may be padded with zero groups up to the longest length their type needs: three
    // bytes for 16 bits, five for 32 and ten for 64. The overflow cases would look valid if high
    // bits were dropped: 81 80 04 is 1 + 4 * 16384 = 65537, which cut to 16 bits is version 1.
    // Likewise the ten-byte length ending in 02 would wrap to 1, matching its single candidate.
    const Case cases[] = {
        {"well formed", InviteParts{}.build(), std::nullopt},
        {"format version 2", InviteParts{.format_version = {2}}.build(), Incompatible},
        {"protocol version 2", InviteParts{.protocol_version = leb(2)}.build(), Incompatible},
        {"protocol version 65535 in three bytes",
         InviteParts{.protocol_version = {0xff, 0xff, 0x03}}.build(), Incompatible},
        {"protocol version 1 padded to three bytes",
         InviteParts{.protocol_version = {0x81, 0x80, 0x00}}.build(), std::nullopt},
        {"protocol version in four bytes",
         InviteParts{.protocol_version = {0x81, 0x80, 0x80, 0x00}}.build(), Malformed},
        {"protocol version overflowing 16 bits",
         InviteParts{.protocol_version = {0x81, 0x80, 0x04}}.build(), Malformed},
        {"expiry of 4294967295", InviteParts{.expires_at = leb(4294967295u)}.build(), std::nullopt},
        {"expiry in six bytes",
         InviteParts{.expires_at = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}.build(), Malformed},
        {"expiry overflowing 32 bits",
         InviteParts{.expires_at = {0x80, 0x80, 0x80, 0x80, 0x10}}.build(), Malformed},
        {"list length in ten bytes",
         InviteParts{
             .candidates = candidate_list(
                 {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {v4_candidate()})}
             .build(),
         std::nullopt},
        {"list length in eleven bytes",
         InviteParts{.candidates = candidate_list(
                         {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
                         {v4_candidate()})}
             .build(),
         Malformed},
        {"list length overflowing 64 bits",
         InviteParts{
             .candidates = candidate_list(
                 {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, {v4_candidate()})}
             .build(),
         Malformed},
        {"list longer than its candidates",
         InviteParts{.candidates = candidate_list(leb(3), {v4_candidate(), v4_candidate()})}
             .build(),
         Malformed},
        {"reserved kind 3", InviteParts{.candidates = candidate_list({v4_candidate(3)})}.build(),
         std::nullopt},
        {"kind 4", InviteParts{.candidates = candidate_list({v4_candidate(4)})}.build(), Malformed},
        {"family 2",
         InviteParts{.candidates =
                         candidate_list({raw_candidate(leb(0), leb(2), counting(1, 16), leb(80))})}
             .build(),
         Malformed},
        {"IPv6 address cut short",
         InviteParts{.candidates =
                         candidate_list({raw_candidate(leb(0), leb(1), counting(1, 4), leb(80))})}
             .build(),
         Malformed},
        {"port overflowing 16 bits",
         InviteParts{.candidates = candidate_list(
                         {raw_candidate(leb(0), leb(0), {10, 0, 0, 1}, {0xff, 0xff, 0x04})})}
             .build(),
         Malformed},
        {"port missing",
         InviteParts{.candidates =
                         candidate_list({raw_candidate(leb(0), leb(0), {10, 0, 0, 1}, {})})}
             .build(),
         Malformed},
        {"trailing byte", InviteParts{.trailing = {0}}.build(), Malformed},
        {"eight candidates",
         InviteParts{.candidates = candidate_list(repeated(v4_candidate(), 8))}.build(),
         std::nullopt},
        {"nine candidates",
         InviteParts{.candidates = candidate_list(repeated(v4_candidate(), 9))}.build(), Malformed},
        {"version 2 is checked before the candidate count",
         InviteParts{.format_version = {2},
                     .candidates = candidate_list(repeated(v4_candidate(), 9))}
             .build(),
         Incompatible},
        {"version 2 whose layout does not parse",
         InviteParts{.format_version = {2}, .trailing = {0}}.build(), Malformed},
        {"cut inside the punch key", first_bytes(InviteParts{}.build(), 60), Malformed},
    };
    for (const Case& c : cases) {
        // code_text computes the CRC over the payload as given, even when it was cut short, so a
        // refusal comes from the layout rules and not from the checksum.
        EXPECT_EQ(error_of(decode_invite(code_text("HD1", c.payload))), c.expected) << c.name;
    }
}

TEST(PayloadTest, AnswerLayoutLimitsAndVersions) {
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<CodeError> expected;
    };
    // Version 0 is refused like version 2, so the check cannot be just "newer than 1". Cutting at
    // 49 bytes ends the payload right after the fingerprint, before the list length.
    const Case cases[] = {
        {"well formed", AnswerParts{}.build(), std::nullopt},
        {"format version 2", AnswerParts{.format_version = {2}}.build(), CodeError::Incompatible},
        {"format version 0", AnswerParts{.format_version = {0}}.build(), CodeError::Incompatible},
        {"trailing byte", AnswerParts{.trailing = {0}}.build(), CodeError::Malformed},
        {"nine candidates",
         AnswerParts{.candidates = candidate_list(repeated(v4_candidate(), 9))}.build(),
         CodeError::Malformed},
        {"no candidate list", first_bytes(AnswerParts{}.build(), 49), CodeError::Malformed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(decode_answer(code_text("HA1", c.payload))), c.expected) << c.name;
    }
}

// Being accepted is not enough: a padded or extreme varint must also give the right number. 81 80
// 00 is 1, and ff ff ff ff 0f is 4294967295, with the fifth byte supplying the top four bits.
TEST(PayloadTest, AcceptedEdgeValuesDecodeToTheirFields) {
    auto invite = decode_invite(
        code_text("HD1", InviteParts{.protocol_version = {0x81, 0x80, 0x00},
                                     .expires_at = {0xff, 0xff, 0xff, 0xff, 0x0f},
                                     .candidates = candidate_list({v4_candidate(3, 65535)})}
                             .build()));
    ASSERT_TRUE(invite.has_value());
    EXPECT_EQ(invite->protocol_version, 1);
    EXPECT_EQ(invite->expires_at, 4294967295u);
    ASSERT_EQ(invite->candidates.size(), 1u);
    EXPECT_EQ(invite->candidates[0].kind, CandidateKind::Reserved);
    EXPECT_EQ(invite->candidates[0].address, Endpoint(make_address("192.168.1.20"), 65535));
}

TEST(PayloadTest, HugeDeclaredListLengthIsMalformedWithoutAllocatingForIt) {
    // The two sizes catch different mistakes. Reserving 2^60 candidates would fail outright,
    // whereas 2^24 could well succeed and go unnoticed without the allocation record.
    for (std::uint64_t declared : {std::uint64_t{1} << 60, std::uint64_t{1} << 24}) {
        const std::string text = code_text(
            "HD1",
            InviteParts{.candidates = candidate_list(leb(declared), {v4_candidate()})}.build());

        // The text is built before the reset and the flag is cleared before the expectations run,
        // so the recorded maximum covers decode_invite and not the setup or the test framework.
        // Keep this order when adding steps.
        largest_allocation = 0;
        tracking_allocations = true;
        auto result = decode_invite(text);
        tracking_allocations = false;

        EXPECT_EQ(error_of(result), CodeError::Malformed) << declared;
        // The text itself is a few hundred bytes; a reserve of the declared length would ask
        // for megabytes or more.
        EXPECT_LT(largest_allocation.load(), 4096u) << declared;
    }
}

}  // namespace
}  // namespace varnik::codes
