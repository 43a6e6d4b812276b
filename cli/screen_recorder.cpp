/*
 * Feeds screen updates into one composed picture and derives status lines and PNG files from it.
 * Each update is drawn and counted under the mutex, which is then released before the file step
 * takes it again. Numbered files are written in the update callback itself, while the single
 * rewritten file belongs to a writer thread that compares version numbers to see whether anything
 * changed. That thread starts with the first successful update and is joined in the destructor.
 */
#include "screen_recorder.hpp"

#include <cstdio>
#include <string>

#include "png.hpp"

namespace varnik::cli {

ScreenRecorder::ScreenRecorder(ScreenSaveOptions options, std::ostream& status,
                               std::ostream& errors)
    : options_(std::move(options)), status_(status), errors_(errors) {}

ScreenRecorder::~ScreenRecorder() {
    if (writer_.joinable()) {
        {
            // Set under the lock so the writer cannot miss it between testing the flag and going
            // to sleep.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        writer_.join();
    }
}

void ScreenRecorder::on_tile(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t x,
                             std::uint32_t y, std::span<const std::uint8_t> jpeg) {
    {
        std::lock_guard lock(mutex_);
        // Compared before drawing, because draw_tile() takes over the new size.
        bool resized = frame_width != picture_.width() || frame_height != picture_.height();
        auto drawn = picture_.draw_tile(frame_width, frame_height, x, y, jpeg);
        // A refused tile leaves the version, the counts and the last tile position alone, and no
        // file is written for it.
        if (!drawn) {
            errors_ << "varnik-cli: screen tile at " << x << "," << y
                    << " skipped: " << drawn.error() << "\n";
            return;
        }
        ++version_;
        // The tiles of one picture come top to bottom; one that is not below the last starts
        // the next picture.
        count(resized || !last_tile_y_ || y <= *last_tile_y_, jpeg.size(), false);
    }
    last_tile_y_ = y;
    after_update();
}

void ScreenRecorder::on_image(std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgba) {
    {
        std::lock_guard lock(mutex_);
        picture_.replace(width, height, rgba);
        ++version_;
        count(true, 0, true);
    }
    // With no previous tile position, the next tile counts as the start of a new picture.
    last_tile_y_.reset();
    after_update();
}

// Called with mutex_ held, as it reads the picture's size. The window closes only when an update
// arrives at least one second after it opened, so rates divide by the real elapsed time: 30
// pictures in 1.5 s print as 20.0 fps.
void ScreenRecorder::count(bool starts_frame, std::size_t jpeg_bytes, bool h264) {
    const auto now = Clock::now();
    if (!window_start_) {
        window_start_ = now;
    }
    window_frames_ += starts_frame ? 1 : 0;
    window_jpeg_bytes_ += jpeg_bytes;
    // One H.264 picture marks the whole window, whose line then leaves out the bit rate.
    window_h264_ = window_h264_ || h264;
    const std::chrono::duration<double> elapsed = now - *window_start_;
    if (elapsed < std::chrono::seconds(1)) {
        return;
    }
    char line[160];
    const double fps = static_cast<double>(window_frames_) / elapsed.count();
    if (window_h264_) {
        // Pictures arrive decoded; the size of the H.264 stream is not visible here.
        std::snprintf(line, sizeof line, "screen: %.1f fps, %ux%u, H.264\n", fps, picture_.width(),
                      picture_.height());
    } else {
        // Bytes to megabits: 250000 bytes in one second give 2.00 Mbit/s.
        const double mbits = static_cast<double>(window_jpeg_bytes_) * 8 / elapsed.count() / 1e6;
        std::snprintf(line, sizeof line, "screen: %.1f fps, %.2f Mbit/s, %ux%u, JPEG tiles\n", fps,
                      mbits, picture_.width(), picture_.height());
    }
    status_ << line << std::flush;
    window_start_ = now;
    window_frames_ = 0;
    window_jpeg_bytes_ = 0;
    window_h264_ = false;
}

// Must be called without mutex_ held, since it locks it again and std::mutex is not recursive.
void ScreenRecorder::after_update() {
    if (options_.picture_file && !writer_.joinable()) {
        // Started from the update callback rather than the constructor, so that the thread
        // inherits the signal mask of the library's threads and never takes varnik-cli's Ctrl-C.
        writer_ = std::thread([this] { run_writer(); });
    }
    if (!options_.directory) {
        return;
    }
    char name[32];
    // The number is used up even if the write fails, so later files keep their place in the count.
    std::snprintf(name, sizeof name, "%06llu.png", static_cast<unsigned long long>(++files_));
    std::lock_guard lock(mutex_);
    auto written =
        write_png(*options_.directory / name, picture_.width(), picture_.height(), picture_.rgba());
    if (!written) {
        errors_ << "varnik-cli: " << written.error() << "\n";
    }
}

void ScreenRecorder::write_latest() {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    {
        std::lock_guard lock(mutex_);
        // Equal versions mean no update since the last round, so the file is left alone.
        if (version_ == written_version_ || picture_.rgba().empty()) {
            return;
        }
        // Recorded together with the copy, so an update that lands during the slow write still
        // differs and is picked up next round.
        written_version_ = version_;
        width = picture_.width();
        height = picture_.height();
        rgba = picture_.rgba();
    }
    // Written from a copy, so the updates go on meanwhile.
    if (auto written = write_png(*options_.picture_file, width, height, rgba); !written) {
        errors_ << "varnik-cli: " << written.error() << "\n";
    }
}

void ScreenRecorder::run_writer() {
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lock(mutex_);
            // Gives false when the interval runs out and true once stopping is set, even if that
            // happened before the wait.
            stopping = changed_.wait_for(lock, options_.every, [this] { return stopping_; });
        }
        // Runs before the stop test, so the last picture is written on the way out. The lock is
        // already released, as write_latest() takes it itself.
        write_latest();
        if (stopping) {
            return;
        }
    }
}

}  // namespace varnik::cli
