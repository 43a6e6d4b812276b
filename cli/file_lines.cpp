/*
 * Connects typed file commands and file events to the core's C interface. `on_line` turns a
 * command into a call on the session, and `on_update` prints what the session reports back,
 * answering offers itself while the automatic allowance lasts. Calls that fail report through the
 * `report` callback on stderr, apart from the updates, which go to the stream the caller passes.
 * The two methods share no fields: only `on_update` touches the running byte total and the times
 * of the last progress lines.
 */
#include "file_lines.hpp"

#include <iostream>
#include <optional>

#include "exit_status.hpp"
#include "peer_text.hpp"

namespace varnik::cli {
namespace {

// The C strings carry a length, so they are copied by it and not up to a terminator. A null
// pointer becomes an empty string.
std::string text(VarnikStr s) {
    return s.ptr ? std::string(s.ptr, s.len) : std::string();
}

std::optional<std::uint32_t> parse_id(const std::string& digits) {
    // Ten digits are enough for 4294967295, the largest id, and keep `stoull` from throwing on
    // overflow. The digits-only check also shuts out signs and spaces, which `stoull` would
    // accept.
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const auto value = std::stoull(digits);
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void report(void*, const char* code) {
    if (code != nullptr) {
        std::cerr << "varnik-cli: " << message_for(code) << "\n";
    }
}

// "/accept N" and the like: the id after `prefix`, or a complaint.
std::optional<std::uint32_t> id_after(const std::string& line, const std::string& prefix) {
    auto id = parse_id(line.substr(prefix.size()));
    if (!id) {
        std::cerr << "varnik-cli: " << prefix << "takes a transfer number\n";
    }
    return id;
}

}  // namespace

// A recognised command returns true even when its number is bad, since the complaint has been
// printed and the line must not be taken for something else. The prefixes include the space, so a
// bare "/send" returns false.
bool FileLines::on_line(const std::string& line) {
    if (line.starts_with("/send ")) {
        const std::string path = line.substr(6);
        varnik_session_send_file(VarnikStr{path.data(), path.size()}, report, nullptr);
        return true;
    }
    for (const auto& [prefix, accept] : {std::pair{"/accept ", true}, {"/decline ", false}}) {
        if (line.starts_with(prefix)) {
            if (auto id = id_after(line, prefix)) {
                varnik_session_file_respond(*id, accept, report, nullptr);
            }
            return true;
        }
    }
    if (line.starts_with("/cancel ")) {
        if (auto id = id_after(line, "/cancel ")) {
            varnik_session_file_cancel(*id, report, nullptr);
        }
        return true;
    }
    return false;
}

bool FileLines::on_update(const VarnikSessionUpdate& update, std::ostream& out) {
    const auto& u = update.u;
    switch (update.kind) {
        case VARNIK_UPDATE_FILE_OFFER:
            out << "file offer " << u.file_offer.id << ": "
                << escape_peer_text(text(u.file_offer.name)) << " (" << u.file_offer.size
                << " bytes)\n";
            // The total grows only by sizes that fit, so it never passes the limit and the
            // unsigned subtraction cannot wrap. With a limit of 100 and 60 taken, an offer of 40
            // is accepted and one of 41 waits. Nothing is given back when a transfer later fails
            // or is cancelled.
            if (accept_.enabled && u.file_offer.size <= accept_.limit - accepted_bytes_) {
                accepted_bytes_ += u.file_offer.size;
                varnik_session_file_respond(u.file_offer.id, true, report, nullptr);
                return true;
            }
            if (accept_.enabled) {
                out << "file offer " << u.file_offer.id
                    << " waits for an answer: with it, the files --accept-files took in this "
                       "session would pass "
                    << accept_.limit << " bytes\n";
            }
            out << "accept with /accept " << u.file_offer.id << " or refuse with /decline "
                << u.file_offer.id << "\n";
            return true;
        case VARNIK_UPDATE_FILE_STARTED:
            out << "file " << u.file_started.id << ": "
                << (u.file_started.outgoing ? "sending " : "receiving ")
                << escape_peer_text(text(u.file_started.name)) << " (" << u.file_started.size
                << " bytes)\n";
            // Starts the one-second wait, so progress that follows the "sending" or "receiving"
            // line at once is not printed.
            shown_[u.file_started.id] = std::chrono::steady_clock::now();
            return true;
        case VARNIK_UPDATE_FILE_PROGRESS: {
            const auto now = std::chrono::steady_clock::now();
            // A transfer with no entry yet is inserted and shown immediately; otherwise a line
            // needs a full second since the last one. Skipped updates leave the stored time alone,
            // or frequent updates would keep postponing the next line.
            auto [last, first] = shown_.try_emplace(u.file_progress.id, now);
            if (first || now - last->second >= std::chrono::seconds(1)) {
                last->second = now;
                out << "file " << u.file_progress.id << ": " << u.file_progress.done << " of "
                    << u.file_progress.total << " bytes\n";
            }
            return true;
        }
        case VARNIK_UPDATE_FILE_FINISHED:
            // Finished and failed transfers drop their entry, so the map holds only running ones
            // and a reused id starts afresh.
            shown_.erase(u.file_finished.id);
            if (u.file_finished.outgoing) {
                out << "file " << u.file_finished.id << ": sent\n";
            } else {
                out << "file " << u.file_finished.id
                    << ": saved " << escape_peer_text(text(u.file_finished.path)) << "\n";
            }
            return true;
        case VARNIK_UPDATE_FILE_FAILED:
            shown_.erase(u.file_failed.id);
            out << "file " << u.file_failed.id
                << ": failed: " << message_for(text(u.file_failed.reason)) << " ("
                << text(u.file_failed.reason) << ")\n";
            return true;
        default:
            return false;
    }
}

}  // namespace varnik::cli
