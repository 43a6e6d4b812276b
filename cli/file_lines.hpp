#pragma once

// What varnik-cli shows of file transfers and the commands that drive them: "/send PATH",
// "/accept N", "/decline N", "/cancel N".

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "varnik/varnik_ffi.h"

namespace varnik::cli {

// Offers answered without asking (for scripts): each as it arrives, as long as the offers
// accepted so in this session add up to at most `limit` bytes; one that would pass it is printed
// and waits for "/accept N" like any offer when this is off.
struct AutoAccept {
    static constexpr std::uint64_t default_limit = std::uint64_t{16} << 30;  // 16 GiB

    bool enabled = false;
    std::uint64_t limit = default_limit;
};

class FileLines {
  public:
    explicit FileLines(AutoAccept accept = {}) : accept_(accept) {}

    // Carries out `line` when it is a file command; false for any other line.
    bool on_line(const std::string& line);
    // Prints a file update and answers offers when told to; false for any other update.
    bool on_update(const VarnikSessionUpdate& update, std::ostream& out);

  private:
    AutoAccept accept_;
    std::uint64_t accepted_bytes_ = 0;  // offered sizes of the offers accepted without asking
    // When progress of each transfer was last shown: one line a second at most.
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> shown_;
};

}  // namespace varnik::cli
