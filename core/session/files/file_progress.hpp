#pragma once

#include <cstdint>

namespace varnik::session::files {

// Progress is reported after every this many bytes and once more at the end.
inline constexpr std::uint64_t PROGRESS_STEP = 262'144;

// Counts the bytes of one transfer and says when the next progress report is due: when the
// count has grown by at least `PROGRESS_STEP` since the last report.
class ProgressMeter {
  public:
    // Adds `count` bytes; true when a report of done() is due now.
    bool advance(std::uint64_t count) {
        done_ += count;
        if (done_ - reported_ < PROGRESS_STEP) {
            return false;
        }
        reported_ = done_;
        return true;
    }
    std::uint64_t done() const { return done_; }

  private:
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
};

}  // namespace varnik::session::files
