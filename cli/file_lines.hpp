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

class FileLines {
  public:
    // `accept_all`: every offer is accepted as it arrives (for scripts).
    explicit FileLines(bool accept_all) : accept_all_(accept_all) {}

    // Carries out `line` when it is a file command; false for any other line.
    bool on_line(const std::string& line);
    // Prints a file update and answers offers when told to; false for any other update.
    bool on_update(const VarnikSessionUpdate& update, std::ostream& out);

  private:
    bool accept_all_;
    // When progress of each transfer was last shown: one line a second at most.
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> shown_;
};

}  // namespace varnik::cli
