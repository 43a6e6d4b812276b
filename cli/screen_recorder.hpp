#pragma once

// What varnik-cli does with the screen a viewer receives: keeps the composed picture, writes it
// as PNG where asked, and prints the frame rate and bit rate once a second while updates arrive.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <thread>

#include "screen_picture.hpp"

namespace varnik::cli {

struct ScreenSaveOptions {
    // The latest picture, rewritten every `every` while it changes, and once more at the end.
    std::optional<std::filesystem::path> picture_file;
    std::chrono::milliseconds every{1000};
    // One file per screen update, numbered from 000001.png: the picture after that update.
    std::optional<std::filesystem::path> directory;
};

class ScreenRecorder {
  public:
    // Status lines go to `status`, failures to write a file to `errors`.
    ScreenRecorder(ScreenSaveOptions options, std::ostream& status, std::ostream& errors);
    // Stops the periodic writer and writes the latest picture a last time. Destroy it only once
    // no update can come any more.
    ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    // The two screen updates, called one at a time from the session's update callback.
    void on_tile(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t x,
                 std::uint32_t y, std::span<const std::uint8_t> jpeg);
    void on_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

  private:
    using Clock = std::chrono::steady_clock;

    // Counts one update for the status line; `starts_frame` when it begins a new screen picture.
    void count(bool starts_frame, std::size_t jpeg_bytes, bool h264);
    void after_update();
    void write_latest();
    void run_writer();

    ScreenSaveOptions options_;
    std::ostream& status_;
    std::ostream& errors_;

    std::mutex mutex_;  // guards picture_, version_, stopping_
    std::condition_variable changed_;
    ComposedPicture picture_;
    std::uint64_t version_ = 0;  // counts the updates drawn
    std::uint64_t written_version_ = 0;
    bool stopping_ = false;
    std::thread writer_;

    // Only touched by the update callback.
    std::uint64_t files_ = 0;
    std::optional<std::uint32_t> last_tile_y_;
    std::optional<Clock::time_point> window_start_;
    std::uint64_t window_frames_ = 0;
    std::uint64_t window_jpeg_bytes_ = 0;
    bool window_h264_ = false;
};

}  // namespace varnik::cli
