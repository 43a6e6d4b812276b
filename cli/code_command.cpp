/*
 * Implements the `code decode` subcommand, which prints the fields of a connection code without
 * opening a session. The callback registered at the bottom hands the text to `decode`, which tries
 * it as an invite and then as an answer, and prints the first that parses to stdout. If neither
 * parses, one error goes to stderr and the session error code behind it picks the exit status.
 */
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <span>
#include <string>

#include "codes/codes.hpp"
#include "commands.hpp"
#include "exit_status.hpp"

namespace varnik::cli {
namespace {

using namespace varnik::codes;

// Two lowercase digits per byte, high half first, so leading zeros stay: 0x05 gives "05" and 0xAF
// gives "af".
std::string hex(std::span<const std::uint8_t> bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

const char* kind_name(CandidateKind kind) {
    switch (kind) {
        case CandidateKind::Host:
            return "host";
        case CandidateKind::Upnp:
            return "upnp";
        case CandidateKind::Reflexive:
            return "reflexive";
        // There is no default label, so a compiler that checks switches over enums can point out a
        // kind added later. Until it gets a case, such a kind prints as "reserved" too.
        case CandidateKind::Reserved:
            break;
    }
    return "reserved";
}

std::string utc_text(std::uint32_t seconds) {
    std::time_t time = seconds;
    std::tm parts{};
    gmtime_r(&time, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return buffer;
}

void print_candidates(const std::vector<Candidate>& candidates) {
    std::cout << "candidates: " << candidates.size() << "\n";
    for (const auto& c : candidates) {
        std::cout << "  " << kind_name(c.kind) << " " << c.address << "\n";
    }
}

void print(const InviteCode& invite) {
    std::cout << "kind: invite\n"
              << "format version: " << int(invite.format_version) << "\n"
              << "protocol version: " << invite.protocol_version << "\n"
              << "session id: " << hex(invite.session_id) << "\n"
              << "host fingerprint: " << hex(invite.host_fingerprint) << "\n";
    // The punch key authenticates probes of this session: it is not shown.
    std::uint32_t now = unix_now();
    // The clock was read once above, so the expiry check and the seconds printed refer to the same
    // moment. Both times are unsigned, so each branch subtracts the earlier from the later.
    std::cout << "expires: " << utc_text(invite.expires_at);
    if (check_expiry(invite, now)) {
        std::cout << " (valid for " << (invite.expires_at - now) << " s more)\n";
    } else {
        std::cout << " (expired " << (now - invite.expires_at) << " s ago)\n";
    }
    print_candidates(invite.candidates);
}

void print(const AnswerCode& answer) {
    std::cout << "kind: answer\n"
              << "format version: " << int(answer.format_version) << "\n"
              << "session id: " << hex(answer.session_id) << "\n"
              << "viewer fingerprint: " << hex(answer.viewer_fingerprint) << "\n";
    print_candidates(answer.candidates);
}

int decode(const std::string& text) {
    auto invite = decode_invite(text);
    if (invite) {
        print(*invite);
        return exit_ok;
    }
    // Reached only when the invite decoder failed, so both results hold an error by the time one
    // is chosen below.
    auto answer = decode_answer(text);
    if (answer) {
        print(*answer);
        return exit_ok;
    }
    // A code of one kind fails the other kind's prefix check as malformed; the more telling
    // error wins.
    auto error = invite.error() != CodeError::Malformed ? invite.error() : answer.error();
    auto code = to_text(to_code(error));
    std::cerr << "varnik-cli: " << message_for(code) << " (" << to_text(error) << ")\n";
    return exit_status_for(code);
}

}  // namespace

void add_code_command(CLI::App& app, int& status) {
    auto* code = app.add_subcommand("code", "Inspect connection codes");
    code->require_subcommand(1);
    auto* decode_command =
        code->add_subcommand("decode", "Print the fields of an invite or answer code");
    // The option writes into this string and the callback reads it during parsing, after this
    // function has returned. The callback's copy of the pointer keeps it alive. `status` is held
    // by reference, so the caller's variable must outlive the parse.
    auto text = std::make_shared<std::string>();
    decode_command->add_option("code", *text, "The code, as copied (quote it if it has spaces)")
        ->required();
    decode_command->callback([&status, text] { status = decode(*text); });
}

}  // namespace varnik::cli
