/*
 * Turns invites and answers into text that people can copy, and back. Encoding lays the fields out
 * as bytes, appends a CRC-32, writes the result in base 32 and adds a prefix and dashes. Decoding
 * goes the other way: clean the text, match the prefix, decode, compare the CRC, parse the fields,
 * then check versions and the candidate limit. Expiry is a separate step, with a time the caller
 * supplies. The field order in the payload writers is the format itself, so writer and parser have
 * to change together.
 */
#include "codes/codes.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <zlib.h>

#include "common/bytes.hpp"
#include "common/crypto.hpp"

namespace varnik::codes {
namespace {

// Compared with text that has been through normalise, so a prefix must come out of it unchanged:
// upper case, without I, L, O or a dash.
constexpr std::string_view invite_prefix = "HD1";
constexpr std::string_view answer_prefix = "HA1";
// A digit's value is its position in this string. I, L, O and U are absent; the first three are
// read as 1, 1 and 0, while U is refused.
constexpr std::string_view base32_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t crc_size = 4;
constexpr std::size_t group_size = 5;
constexpr std::uint8_t current_format_version = 1;
constexpr std::uint16_t current_protocol_version = 1;

// These values are written into the payload, so renumbering them would change the meaning of
// existing codes.
constexpr std::uint64_t family_v4 = 0;
constexpr std::uint64_t family_v6 = 1;
// kind (1) + family (1) + IPv4 address (4) + one-byte port (1): no encoded candidate is shorter,
// which bounds how many a payload can hold whatever its declared list length says.
constexpr std::size_t min_candidate_size = 7;

// ---- binary payload -------------------------------------------------------------------------

void append_raw(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The family goes before the address because it tells read_candidate whether 4 or 16 bytes follow.
// The scope id of an IPv6 address is not written and comes back as 0.
void append_candidates(Bytes& out, const std::vector<Candidate>& candidates) {
    append_varint(out, candidates.size());
    for (const Candidate& candidate : candidates) {
        append_varint(out, static_cast<std::uint8_t>(candidate.kind));
        const asio::ip::address address = candidate.address.address();
        if (address.is_v4()) {
            append_varint(out, family_v4);
            append_raw(out, address.to_v4().to_bytes());
        } else {
            append_varint(out, family_v6);
            append_raw(out, address.to_v6().to_bytes());
        }
        append_varint(out, candidate.address.port());
    }
}

// Ids, fingerprint and key go out raw with no length in front, since parse_invite knows their
// sizes: 16, 32 and 16 bytes.
Bytes invite_payload(const InviteCode& invite) {
    Bytes out;
    out.push_back(invite.format_version);
    append_varint(out, invite.protocol_version);
    append_raw(out, invite.session_id);
    append_raw(out, invite.host_fingerprint);
    append_raw(out, invite.punch_key);
    append_varint(out, invite.expires_at);
    append_candidates(out, invite.candidates);
    return out;
}

// An answer has no protocol version, punch key or expiry of its own; the session id is what ties
// it to an invite.
Bytes answer_payload(const AnswerCode& answer) {
    Bytes out;
    out.push_back(answer.format_version);
    append_raw(out, answer.session_id);
    append_raw(out, answer.viewer_fingerprint);
    append_candidates(out, answer.candidates);
    return out;
}

// Copies the bytes, so the result does not depend on the payload buffer staying alive.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_array(ByteReader& reader) {
    auto bytes = reader.take(N);
    if (!bytes) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// A failure partway leaves the reader behind the fields already read, so the caller has to give up
// on the whole payload instead of trying again.
std::optional<Candidate> read_candidate(ByteReader& reader) {
    // Kind and family have no declared width; they are read as the widest integer and then
    // range-checked.
    auto kind = reader.varint64();
    // Checked at full width before the cast below: a kind of 256 narrowed first would become 0 and
    // pass as a host candidate.
    if (!kind || *kind > static_cast<std::uint8_t>(CandidateKind::Reserved)) {
        return std::nullopt;
    }
    auto family = reader.varint64();
    if (!family) {
        return std::nullopt;
    }
    asio::ip::address address;
    if (*family == family_v4) {
        auto bytes = read_array<4>(reader);
        if (!bytes) {
            return std::nullopt;
        }
        address = asio::ip::address_v4(*bytes);
    } else if (*family == family_v6) {
        auto bytes = read_array<16>(reader);
        if (!bytes) {
            return std::nullopt;
        }
        address = asio::ip::address_v6(*bytes, 0);  // scope 0; asio keeps the flow label at 0
    } else {
        return std::nullopt;
    }
    auto port = reader.varint16();
    if (!port) {
        return std::nullopt;
    }
    return Candidate{static_cast<CandidateKind>(*kind), asio::ip::udp::endpoint(address, *port)};
}

// Reads the whole list even beyond the 8-candidate limit: the limit is checked only after the
// versions, so that a newer version's code is reported as incompatible.
std::optional<std::vector<Candidate>> read_candidates(ByteReader& reader) {
    auto count = reader.varint64();
    if (!count) {
        return std::nullopt;
    }
    std::vector<Candidate> candidates;
    // The declared length is untrusted: reserve only what the remaining bytes can hold.
    candidates.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(*count, reader.remaining() / min_candidate_size)));
    // Runs to the declared count, so a false one fails when the bytes run out. With 20 bytes left
    // and a count of 1000, room for 2 candidates is reserved and the third read fails at the
    // latest.
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto candidate = read_candidate(reader);
        if (!candidate) {
            return std::nullopt;
        }
        candidates.push_back(*candidate);
    }
    return candidates;
}

// Each read happens only if the one before it succeeded, and a missing field leaves all later ones
// empty. Testing candidates alone therefore covers every field and makes the dereferences further
// down valid.
std::optional<InviteCode> parse_invite(ByteView payload) {
    ByteReader reader(payload);
    InviteCode invite;
    auto format_version = reader.u8();
    auto protocol_version = format_version ? reader.varint16() : std::nullopt;
    auto session_id = protocol_version ? read_array<16>(reader) : std::nullopt;
    auto fingerprint = session_id ? read_array<32>(reader) : std::nullopt;
    auto punch_key = fingerprint ? read_array<16>(reader) : std::nullopt;
    auto expires_at = punch_key ? reader.varint32() : std::nullopt;
    auto candidates = expires_at ? read_candidates(reader) : std::nullopt;
    // Bytes left over after the list are an error too: the payload must be used up exactly.
    if (!candidates || !reader.at_end()) {
        return std::nullopt;
    }
    invite.format_version = *format_version;
    invite.protocol_version = *protocol_version;
    invite.session_id = *session_id;
    invite.host_fingerprint = *fingerprint;
    invite.punch_key = *punch_key;
    invite.expires_at = *expires_at;
    invite.candidates = std::move(*candidates);
    return invite;
}

// Uses the same chain as parse_invite, so here too an empty candidates stands for a failure in any
// earlier field.
std::optional<AnswerCode> parse_answer(ByteView payload) {
    ByteReader reader(payload);
    AnswerCode answer;
    auto format_version = reader.u8();
    auto session_id = format_version ? read_array<16>(reader) : std::nullopt;
    auto fingerprint = session_id ? read_array<32>(reader) : std::nullopt;
    auto candidates = fingerprint ? read_candidates(reader) : std::nullopt;
    if (!candidates || !reader.at_end()) {
        return std::nullopt;
    }
    answer.format_version = *format_version;
    answer.session_id = *session_id;
    answer.viewer_fingerprint = *fingerprint;
    answer.candidates = std::move(*candidates);
    return answer;
}

// ---- text form --------------------------------------------------------------------------------

std::uint32_t crc32_of(ByteView bytes) {
    // The inner call with a null buffer yields zlib's starting value. crc32_z takes a size_t
    // length, so the size is not narrowed.
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

// Takes the payload by value because the CRC is appended to it. The CRC covers the payload only;
// the prefix is left to the comparison in unwrap_code_text.
std::string to_code_text(std::string_view prefix, Bytes bytes) {
    const std::uint32_t crc = crc32_of(bytes);
    // Most significant byte first, the order in which unwrap_code_text puts it together again.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
    }

    std::string chars;
    // Rounds up to whole digits: 20 bytes are 160 bits and need 32, 21 bytes are 168 bits and need
    // 34.
    chars.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t bits = 0;  // pending bits, the oldest most significant
    int bit_count = 0;
    for (std::uint8_t byte : bytes) {
        // Bits already written are not cleared; they move up and out of the word, and the mask
        // below hides them. At most 4 bits are pending here, so 12 at most matter at a time.
        bits = (bits << 8) | byte;
        bit_count += 8;
        while (bit_count >= 5) {
            bit_count -= 5;
            chars.push_back(base32_alphabet[(bits >> bit_count) & 0x1f]);
        }
    }
    // The last 1 to 4 bits go to the top of a final digit, with zeros below, as base32_decode
    // demands. The single byte 0xFF gives Z for its first five bits, then 111 becomes 11100, which
    // is 28 or W.
    if (bit_count > 0) {
        chars.push_back(base32_alphabet[(bits << (5 - bit_count)) & 0x1f]);
    }

    std::string text(prefix);
    // The last group may be shorter, as append stops at the end of the string: 12 digits give
    // groups of 5, 5 and 2.
    for (std::size_t i = 0; i < chars.size(); i += group_size) {
        text.push_back('-');
        text.append(chars, i, group_size);
    }
    return text;
}

// Next code point of UTF-8 text, or nothing for a malformed, overlong or surrogate sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    // The caller must make sure that pos is inside the text, as the loop in normalise does. After
    // a failure pos may stand in the middle of a sequence.
    const auto lead = static_cast<std::uint8_t>(text[pos++]);
    if (lead < 0x80) {
        return lead;
    }
    // Continuation bytes after the lead byte, and the smallest value that needs that many (a
    // smaller one is an overlong encoding).
    std::size_t length = 0;
    char32_t min_value = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 1;
        min_value = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 2;
        min_value = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 3;
        min_value = 0x10000;
    } else {
        // Reached by a continuation byte without a lead, 0x80 to 0xBF, and by 0xF8 and above.
        return std::nullopt;
    }
    // The shift leaves 5, 4 or 3 value bits of the lead byte for 1, 2 or 3 continuation bytes. For
    // E2 80 93 the lead gives 2, the next byte makes it 0x80 and the last 0x2013.
    char32_t value = lead & (0x3f >> length);
    for (std::size_t i = 0; i < length; ++i) {
        if (pos >= text.size()) {
            return std::nullopt;
        }
        const auto byte = static_cast<std::uint8_t>(text[pos++]);
        if ((byte & 0xc0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (byte & 0x3f);
    }
    if (value < min_value || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return std::nullopt;
    }
    return value;
}

// Every code point with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Drops white space and dashes, upper-cases ASCII letters and reads I, L as 1 and O as 0. A
// character that survives this and is not ASCII can never belong to a code: it ends the decoding
// as malformed, as the prefix check or the base-32 decoding would.
std::optional<std::string> normalise(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = next_code_point(text, pos);
        if (!c) {
            return std::nullopt;
        }
        // Only the ASCII hyphen is dropped; an en dash, U+2013, goes on to the next test and fails
        // the whole text.
        if (is_white_space(*c) || *c == U'-') {
            continue;
        }
        // Has to come after the white space test, since some characters skipped there, such as the
        // no-break space 0xA0, are not ASCII either.
        if (*c >= 0x80) {
            return std::nullopt;
        }
        char ascii = static_cast<char>(*c);
        if (ascii >= 'a' && ascii <= 'z') {
            ascii = static_cast<char>(ascii - 'a' + 'A');
        }
        // Follows the upper-casing, so that i, l and o are covered as well.
        if (ascii == 'I' || ascii == 'L') {
            ascii = '1';
        } else if (ascii == 'O') {
            ascii = '0';
        }
        out.push_back(ascii);
    }
    return out;
}

// Expects upper case, which normalise provides; a lower-case letter is not found in the alphabet.
std::optional<std::uint8_t> base32_value(char c) {
    if (c == 'I' || c == 'L') {
        return 1;
    }
    if (c == 'O') {
        return 0;
    }
    const auto index = base32_alphabet.find(c);
    if (index == std::string_view::npos) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(index);
}

std::optional<Bytes> base32_decode(std::string_view chars) {
    Bytes out;
    out.reserve(chars.size() * 5 / 8);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : chars) {
        auto value = base32_value(c);
        if (!value) {
            return std::nullopt;
        }
        bits = (bits << 5) | *value;
        bit_count += 5;
        // One test is enough: at most 7 bits are pending before a digit, so 12 after it, and that
        // completes no more than one byte.
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
        }
        // Clears what has been written out, so that after the loop bits holds just the padding and
        // can be compared with zero.
        bits &= (1u << bit_count) - 1;
    }
    // An encoder leaves at most 4 bits over, and all of them zero.
    if (bit_count > 4 || bits != 0) {
        // Without this, different digits could stand for the same bytes: ZW decodes to 0xFF, and
        // ZX would too if its stray 1 bit were ignored.
        return std::nullopt;
    }
    return out;
}

// Text to checked payload: normalisation, prefix, base 32 and CRC.
std::expected<Bytes, CodeError> unwrap_code_text(std::string_view text, std::string_view prefix) {
    // Cleaning comes before the prefix test, so a prefix typed in lower case or split by a space
    // still matches.
    auto normalised = normalise(text);
    if (!normalised || !normalised->starts_with(prefix)) {
        return std::unexpected(CodeError::Malformed);
    }
    auto bytes = base32_decode(std::string_view(*normalised).substr(prefix.size()));
    // An empty payload is refused, and having more than 4 bytes keeps the subtraction below from
    // wrapping.
    if (!bytes || bytes->size() <= crc_size) {
        return std::unexpected(CodeError::Malformed);
    }
    const std::size_t payload_size = bytes->size() - crc_size;
    std::uint32_t stored_crc = 0;
    for (std::size_t i = payload_size; i < bytes->size(); ++i) {
        stored_crc = (stored_crc << 8) | (*bytes)[i];
    }
    // Has to follow the loop above, because shrinking the buffer drops the CRC bytes that the loop
    // reads.
    bytes->resize(payload_size);
    if (crc32_of(*bytes) != stored_crc) {
        return std::unexpected(CodeError::Malformed);
    }
    // The bytes sit inside an optional, so returning them without the move would copy them.
    return std::move(*bytes);
}

}  // namespace

// The switch has no default, which lets a compiler warn about an enumerator that was left out; the
// last return serves values outside the enumeration.
std::string_view to_text(CodeError error) {
    switch (error) {
        case CodeError::Malformed:
            return "the code is malformed";
        case CodeError::Expired:
            return "the code has expired";
        case CodeError::Incompatible:
            return "the code was made by an incompatible version";
        case CodeError::RandomFailed:
            return "the system random source failed";
    }
    return "the code is malformed";
}

// RandomFailed shares InternalError with values outside the enumeration, so the two cannot be told
// apart by the result.
ErrorCode to_code(CodeError error) {
    switch (error) {
        case CodeError::Malformed:
            return ErrorCode::ConnCodeInvalid;
        case CodeError::Expired:
            return ErrorCode::ConnCodeExpired;
        case CodeError::Incompatible:
            return ErrorCode::ConnVersionIncompatible;
        case CodeError::RandomFailed:
            return ErrorCode::InternalError;
    }
    return ErrorCode::InternalError;
}

std::uint32_t unix_seconds(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    if (seconds <= 0) {
        return 0;
    }
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // Compared at 64 bits before narrowing: 4294967296 would wrap to 0 if it were cast first, but
    // gives 4294967295 here.
    return seconds >= static_cast<std::int64_t>(max) ? max : static_cast<std::uint32_t>(seconds);
}

std::uint32_t unix_now() {
    return unix_seconds(std::chrono::system_clock::now());
}

std::vector<Candidate> limit_candidates(std::vector<Candidate> candidates) {
    // The sort is stable, so candidates of one kind keep the caller's order, and that order
    // decides which of them are dropped.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.kind < b.kind; });
    // Host candidates (kind 0) now form the front; reachable-from-outside ones follow in kind
    // order.
    const auto others_begin = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) {
        return c.kind != CandidateKind::Host;
    });
    const auto host_count = static_cast<std::size_t>(others_begin - candidates.begin());
    const std::size_t other_count = candidates.size() - host_count;

    // The others take their places first: 6 hosts and 5 others keep 3 hosts and all 5 others,
    // while 2 hosts and 10 others keep 8 others and no host. As kept_others is at most 8, the
    // subtraction below cannot wrap.
    const std::size_t kept_others = std::min(other_count, max_code_candidates);
    const std::size_t kept_hosts = std::min(host_count, max_code_candidates - kept_others);
    std::vector<Candidate> kept;
    kept.reserve(kept_hosts + kept_others);
    // Both ranges are cut at their end, so among the others the highest kinds go first.
    kept.insert(kept.end(), candidates.begin(), candidates.begin() + kept_hosts);
    kept.insert(kept.end(), others_begin, others_begin + kept_others);
    return kept;
}

std::expected<InviteCode, CodeError> make_invite(const Fingerprint& host_fingerprint,
                                                 std::vector<Candidate> candidates,
                                                 std::uint32_t now, std::uint32_t code_ttl_secs) {
    return make_invite(host_fingerprint, std::move(candidates), now, code_ttl_secs,
                       crypto::random_bytes);
}

std::expected<InviteCode, CodeError> make_invite(const Fingerprint& host_fingerprint,
                                                 std::vector<Candidate> candidates,
                                                 std::uint32_t now, std::uint32_t code_ttl_secs,
                                                 const RandomSource& random) {
    InviteCode invite;
    // If either draw fails, the caller gets an error and not an invite whose id or key is still
    // zero.
    if (!random(invite.session_id) || !random(invite.punch_key)) {
        return std::unexpected(CodeError::RandomFailed);
    }
    invite.format_version = current_format_version;
    invite.protocol_version = current_protocol_version;
    invite.host_fingerprint = host_fingerprint;
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // Stops at the limit instead of wrapping: with now at 4294967290 and a lifetime of 10, the
    // room left is 5, so the expiry becomes 4294967295 and not 4.
    invite.expires_at = code_ttl_secs > max - now ? max : now + code_ttl_secs;
    invite.candidates = limit_candidates(std::move(candidates));
    return invite;
}

// Takes only the session id from the invite and does not look at its expiry; check_expiry is a
// separate call.
AnswerCode make_answer(const InviteCode& invite, const Fingerprint& viewer_fingerprint,
                       std::vector<Candidate> candidates) {
    AnswerCode answer;
    answer.format_version = current_format_version;
    answer.session_id = invite.session_id;
    answer.viewer_fingerprint = viewer_fingerprint;
    answer.candidates = limit_candidates(std::move(candidates));
    return answer;
}

// Writes what the struct holds without checking it: an invite filled by hand with 9 candidates is
// encoded, but decode_invite refuses it.
std::string encode_invite(const InviteCode& invite) {
    return to_code_text(invite_prefix, invite_payload(invite));
}

std::string encode_answer(const AnswerCode& answer) {
    return to_code_text(answer_prefix, answer_payload(answer));
}

std::expected<InviteCode, CodeError> decode_invite(std::string_view text) {
    auto payload = unwrap_code_text(text, invite_prefix);
    if (!payload) {
        return std::unexpected(payload.error());
    }
    auto invite = parse_invite(*payload);
    if (!invite) {
        return std::unexpected(CodeError::Malformed);
    }
    // An exact match is required, so older versions are refused as well as newer ones. Only a
    // payload that parses in the current layout gets this far; any other has already ended as
    // Malformed.
    if (invite->format_version != current_format_version ||
        invite->protocol_version != current_protocol_version) {
        return std::unexpected(CodeError::Incompatible);
    }
    if (invite->candidates.size() > max_code_candidates) {
        return std::unexpected(CodeError::Malformed);
    }
    return std::move(*invite);
}

// An invite pasted in place of an answer fails at the prefix and is reported as Malformed. The
// session id is returned as read; comparing it with the invite's is up to the caller.
std::expected<AnswerCode, CodeError> decode_answer(std::string_view text) {
    auto payload = unwrap_code_text(text, answer_prefix);
    if (!payload) {
        return std::unexpected(payload.error());
    }
    auto answer = parse_answer(*payload);
    if (!answer) {
        return std::unexpected(CodeError::Malformed);
    }
    if (answer->format_version != current_format_version) {
        return std::unexpected(CodeError::Incompatible);
    }
    if (answer->candidates.size() > max_code_candidates) {
        return std::unexpected(CodeError::Malformed);
    }
    return std::move(*answer);
}

std::expected<void, CodeError> check_expiry(const InviteCode& invite, std::uint32_t now) {
    // An expiry of 4294967295 never passes, as now cannot be greater.
    if (invite.expires_at < now) {
        return std::unexpected(CodeError::Expired);
    }
    return {};
}

}  // namespace varnik::codes
