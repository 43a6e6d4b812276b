#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_code.hpp"
#include "identity/identity.hpp"
#include "net/candidate.hpp"

// Invite and answer codes: what the two people pass to each other to start a session.
namespace varnik::codes {

using identity::Fingerprint;
using net::Candidate;
using net::CandidateKind;
using net::PunchKey;
using net::SessionId;

inline constexpr std::size_t max_code_candidates = 8;

struct InviteCode {
    std::uint8_t format_version = 1;
    std::uint16_t protocol_version = 1;
    SessionId session_id{};
    Fingerprint host_fingerprint{};
    PunchKey punch_key{};
    std::uint32_t expires_at = 0;
    std::vector<Candidate> candidates;

    friend bool operator==(const InviteCode&, const InviteCode&) = default;
};

struct AnswerCode {
    std::uint8_t format_version = 1;
    SessionId session_id{};
    Fingerprint viewer_fingerprint{};
    std::vector<Candidate> candidates;

    friend bool operator==(const AnswerCode&, const AnswerCode&) = default;
};

enum class CodeError { Malformed, Expired, Incompatible, RandomFailed };

std::string_view to_text(CodeError error);
ErrorCode to_code(CodeError error);

// Seconds since 1970-01-01 UTC, clamped to 0 … 4294967295.
std::uint32_t unix_now();
// The same conversion for a given time point; whole seconds, rounded down.
std::uint32_t unix_seconds(std::chrono::system_clock::time_point time);

// At most 8 candidates: every non-host candidate first in kind order, host candidates fill the
// remaining places; the result lists kept host candidates first, then the others.
std::vector<Candidate> limit_candidates(std::vector<Candidate> candidates);

// Fills the whole span with cryptographically random bytes, or returns false.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// Draws session_id and then punch_key from the operating system's random source.
std::expected<InviteCode, CodeError> make_invite(const Fingerprint& host_fingerprint,
                                                 std::vector<Candidate> candidates,
                                                 std::uint32_t now, std::uint32_t code_ttl_secs);
std::expected<InviteCode, CodeError> make_invite(const Fingerprint& host_fingerprint,
                                                 std::vector<Candidate> candidates,
                                                 std::uint32_t now, std::uint32_t code_ttl_secs,
                                                 const RandomSource& random);
AnswerCode make_answer(const InviteCode& invite, const Fingerprint& viewer_fingerprint,
                       std::vector<Candidate> candidates);

std::string encode_invite(const InviteCode& invite);
std::string encode_answer(const AnswerCode& answer);

// Tolerant of what people do to codes when they copy them; never looks at the clock.
std::expected<InviteCode, CodeError> decode_invite(std::string_view text);
std::expected<AnswerCode, CodeError> decode_answer(std::string_view text);

// Expired when expires_at < now; the expiry second itself is still accepted.
std::expected<void, CodeError> check_expiry(const InviteCode& invite, std::uint32_t now);

}  // namespace varnik::codes
