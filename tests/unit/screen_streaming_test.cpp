// The capture side of screen streaming, driven one iteration at a time: a scripted frame source
// lets the capture thread through one acquire per step, the refresh timer reads a clock that
// advances with every acquire, and the test takes each iteration's batch from the queue.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <asio/io_context.hpp>

#include "session/screen_records.hpp"
#include "session/screen_streaming.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using media::CaptureError;
using media::CaptureSession;

// Only turns a hang into a failure; nothing here measures speed.
constexpr auto kLiveness = 60s;
// The clock the capture thread sees advances this much per completed acquire.
constexpr auto kTick = 100ms;

Bytes picture(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
    Bytes bgra(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < bgra.size(); ++i) {
        bgra[i] = static_cast<std::uint8_t>(shade + (i / 4) % 97);
    }
    return bgra;
}

// `base` with the rows from `first_row` on changed.
Bytes changed_from_row(Bytes base, std::uint32_t width, std::uint32_t first_row) {
    for (std::size_t i = std::size_t{first_row} * width * 4; i < base.size(); ++i) {
        base[i] = static_cast<std::uint8_t>(base[i] ^ 0x5A);
    }
    return base;
}

// What every session opened on it hands out, one acquire per step the test allows.
class Feed {
  public:
    using Item = std::variant<Bytes, CaptureError>;

    void push(Item item) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(item));
    }

    // Lets one acquire through and waits until the capture thread is back in the next one
    // (everything the iteration did is then done) or has ended.
    bool step() {
        std::unique_lock lock(mutex_);
        const int target = acquires_ + 1;
        ++allowed_;
        changed_.notify_all();
        return changed_.wait_for(
            lock, kLiveness, [&] { return (acquires_ == target && waiting_) || thread_ended_; });
    }

    // Lets one acquire through and waits until it has happened.
    bool pass_one() {
        std::unique_lock lock(mutex_);
        const int target = acquires_ + 1;
        ++allowed_;
        changed_.notify_all();
        return changed_.wait_for(lock, kLiveness, [&] { return acquires_ == target; });
    }

    // From now on acquires pass without steps and find nothing new.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    void thread_ended() {
        std::lock_guard lock(mutex_);
        thread_ended_ = true;
        changed_.notify_all();
    }

    StreamClock::time_point now() {
        std::lock_guard lock(mutex_);
        return StreamClock::time_point{} + acquires_ * kTick;
    }

    std::expected<media::FrameOutcome, CaptureError> acquire(Bytes& frame) {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return allowed_ > 0 || released_; });
        waiting_ = false;
        if (allowed_ > 0) {
            --allowed_;
        }
        ++acquires_;
        changed_.notify_all();
        if (released_ || script_.empty()) {
            return media::FrameOutcome::NoNewFrame;
        }
        auto item = std::move(script_.front());
        script_.pop_front();
        if (auto* error = std::get_if<CaptureError>(&item)) {
            return std::unexpected(*error);
        }
        frame = std::move(std::get<Bytes>(item));
        return media::FrameOutcome::NewFrame;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> script_;
    int allowed_ = 0;
    int acquires_ = 0;
    bool waiting_ = false;
    bool released_ = false;
    bool thread_ended_ = false;
};

class FeedSource final : public media::FrameSource {
  public:
    FeedSource(std::shared_ptr<Feed> feed, std::uint32_t width, std::uint32_t height)
        : feed_(std::move(feed)), width_(width), height_(height) {}
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    std::expected<media::FrameOutcome, CaptureError> acquire(Bytes& frame) override {
        return feed_->acquire(frame);
    }

  private:
    std::shared_ptr<Feed> feed_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// Routes the default logger into a buffer while it exists.
class CapturedLog {
  public:
    CapturedLog()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }

    std::vector<std::string> lines_with(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : sink_->last_formatted()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    std::size_t count(const std::string& text) const { return lines_with(text).size(); }

  private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

struct Decoded {
    std::optional<TileHeader> tile;
    std::optional<bool> keyframe;  // for an H.264 packet
    Bytes data;
};

std::vector<Decoded> decode(const Batch& batch) {
    std::vector<Decoded> out;
    for (const auto& payload : batch) {
        auto parsed = parse_screen_payload(payload);
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) {
            continue;
        }
        if (auto* tile = std::get_if<TileRecord>(&*parsed)) {
            out.push_back(
                {tile->header, std::nullopt, Bytes(tile->jpeg.begin(), tile->jpeg.end())});
        } else {
            const auto& h264 = std::get<H264Record>(*parsed);
            out.push_back({std::nullopt, h264.keyframe, Bytes(h264.data.begin(), h264.data.end())});
        }
    }
    return out;
}

std::vector<std::uint16_t> band_rows(const Batch& batch) {
    std::vector<std::uint16_t> rows;
    for (const auto& d : decode(batch)) {
        rows.push_back(d.tile ? d.tile->y : std::uint16_t{0xFFFF});
    }
    return rows;
}

class CaptureLoopTest : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kWidth = 128;
    static constexpr std::uint32_t kHeight = 256;  // two bands

    CaptureLoopTest() {
        parameters_.open_monitor =
            [this](std::uint64_t index) -> std::expected<CaptureSession, CaptureError> {
            monitor_opens_.push_back(index);
            if (!monitor_opens_ok_) {
                return std::unexpected(CaptureError::DeviceInit);
            }
            return open_session(kWidth, kHeight);
        };
        parameters_.open_default = [this]() -> std::expected<CaptureSession, CaptureError> {
            ++default_opens_;
            if (!default_opens_ok_) {
                return std::unexpected(CaptureError::DeviceInit);
            }
            return open_session(default_width_, default_height_);
        };
        parameters_.now = [feed = feed_] { return feed->now(); };
        parameters_.refresh_interval = 1s;
        cells_.fps = 60;
        cells_.quality = 70;
    }

    ~CaptureLoopTest() override { finish(); }

    CaptureSession open_session(std::uint32_t width, std::uint32_t height) {
        return CaptureSession(std::make_unique<FeedSource>(feed_, width, height));
    }

    void start() {
        ended_ = ended_promise_.get_future();
        thread_ = std::jthread([this](std::stop_token stop) {
            run_capture(stop, parameters_, cells_, queue_);
            feed_->thread_ended();
            ended_promise_.set_value();
        });
    }

    // One iteration; the batches it queued.
    std::vector<Batch> step() {
        EXPECT_TRUE(feed_->step()) << "the capture thread did not come back to its next acquire";
        std::vector<Batch> batches;
        while (auto batch = queue_.try_take()) {
            batches.push_back(std::move(*batch));
        }
        return batches;
    }

    bool thread_ends() {
        if (!ended_.valid() || ended_.wait_for(kLiveness) != std::future_status::ready) {
            return false;
        }
        thread_.join();
        return true;
    }

    void finish() {
        if (!thread_.joinable()) {
            return;
        }
        thread_.request_stop();
        feed_->release();
        if (!thread_ends()) {
            ADD_FAILURE() << "the capture thread did not end";
            std::abort();  // it still uses this fixture
        }
    }

    asio::io_context io_;  // only the queue's consumer wake-up lives on it; never run
    std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
    StreamingParameters parameters_;
    StreamCells cells_;
    BatchQueue queue_{io_.get_executor()};
    std::vector<std::uint64_t> monitor_opens_;
    bool monitor_opens_ok_ = true;
    int default_opens_ = 0;
    bool default_opens_ok_ = true;
    std::uint32_t default_width_ = kWidth;
    std::uint32_t default_height_ = kHeight;
    std::promise<void> ended_promise_;
    std::future<void> ended_;
    std::jthread thread_;
};

TEST_F(CaptureLoopTest, StillDesktopSendsOneFullSetPerRefreshIntervalAndNothingBetween) {
    const auto still = picture(kWidth, kHeight, 10);
    feed_->push(still);
    start();

    // The refresh timer restarts after every batch sent: with 100 ms per iteration and a
    // one-second interval a still desktop goes out again on the 11th iteration after a batch.
    std::vector<int> sent_at;
    std::vector<Batch> sent;
    for (int iteration = 1; iteration <= 23; ++iteration) {
        for (auto& batch : step()) {
            sent_at.push_back(iteration);
            sent.push_back(std::move(batch));
        }
    }
    ASSERT_EQ(sent_at, (std::vector<int>{1, 12, 23}));
    for (const auto& batch : sent) {
        EXPECT_EQ(band_rows(batch), (std::vector<std::uint16_t>{0, 128}));
        EXPECT_EQ(batch, sent.front());  // the same picture, complete each time
    }
    auto first = decode(sent.front());
    ASSERT_TRUE(first[0].tile);
    EXPECT_EQ(first[0].tile->frame_width, kWidth);
    EXPECT_EQ(first[0].tile->frame_height, kHeight);

    // A change in the second band sends that band alone and restarts the timer.
    feed_->push(changed_from_row(still, kWidth, 200));
    auto changed = step();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(band_rows(changed[0]), (std::vector<std::uint16_t>{128}));
    for (int iteration = 25; iteration <= 34; ++iteration) {
        EXPECT_TRUE(step().empty()) << iteration;
    }
    auto refreshed = step();
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(band_rows(refreshed[0]), (std::vector<std::uint16_t>{0, 128}));
}

TEST_F(CaptureLoopTest, KeyframeRequestOnAStillDesktopMakesTheNextEncodedFrameAKeyFrame) {
    parameters_.use_h264 = true;
    parameters_.refresh_interval = 24h;  // no forced frames in this test
    feed_->push(picture(kWidth, kHeight, 1));
    feed_->push(picture(kWidth, kHeight, 2));
    start();

    auto key_flags = [](const std::vector<Batch>& batches) {
        std::vector<bool> flags;
        for (const auto& batch : batches) {
            for (const auto& d : decode(batch)) {
                EXPECT_TRUE(d.keyframe.has_value()) << "an H.264 run sent a tile";
                flags.push_back(d.keyframe.value_or(false));
            }
        }
        return flags;
    };
    EXPECT_EQ(key_flags(step()), std::vector<bool>{true});  // an encoder starts with one
    EXPECT_EQ(key_flags(step()), std::vector<bool>{false});

    // Requested while nothing changes: several iterations without a frame keep the request.
    parameters_.keyframe->store(true);
    for (int still = 0; still < 3; ++still) {
        EXPECT_TRUE(step().empty());
    }
    feed_->push(picture(kWidth, kHeight, 3));
    EXPECT_EQ(key_flags(step()), std::vector<bool>{true});
    feed_->push(picture(kWidth, kHeight, 4));
    EXPECT_EQ(key_flags(step()), std::vector<bool>{false});
}

TEST_F(CaptureLoopTest, KeyframeRequestsWithoutPauseForceOneKeyFramePerRefreshInterval) {
    parameters_.use_h264 = true;
    parameters_.refresh_interval = 1s;  // ten iterations of the test clock
    start();

    // A changing screen and a viewer asking for a key frame before every frame: the first
    // request is served at once, the others wait for the interval since the last forced one.
    std::vector<int> key_frames_at;
    int frames = 0;
    for (int iteration = 1; iteration <= 26; ++iteration) {
        feed_->push(picture(kWidth, kHeight, static_cast<std::uint8_t>(iteration)));
        parameters_.keyframe->store(true);
        for (const auto& batch : step()) {
            for (const auto& d : decode(batch)) {
                ++frames;
                if (d.keyframe.value_or(false)) {
                    key_frames_at.push_back(iteration);
                }
            }
        }
    }
    EXPECT_EQ(frames, 26);
    EXPECT_EQ(key_frames_at, (std::vector<int>{1, 12, 23}));
    // The request that had to wait is still pending, not dropped.
    EXPECT_TRUE(parameters_.keyframe->load());
}

TEST_F(CaptureLoopTest, EncoderFailureFallsBackToTilesAndACaptureReopenBringsH264Back) {
    CapturedLog log;
    parameters_.use_h264 = true;
    parameters_.refresh_interval = 24h;
    int encoders = 0;
    // The first encoder is made for a frame two pixels wider than the capture, so its first
    // encode fails the way a broken codec does; later ones fit.
    parameters_.create_encoder = [&encoders](std::uint32_t width, std::uint32_t height,
                                             std::uint32_t fps, std::uint32_t bitrate) {
        return media::H264Encoder::create(width + (encoders++ == 0 ? 2 : 0), height, fps, bitrate);
    };
    feed_->push(picture(kWidth, kHeight, 1));
    start();

    EXPECT_TRUE(step().empty());
    EXPECT_EQ(log.count("H.264 failed; falling back to JPEG tiles"), 1u);

    feed_->push(picture(kWidth, kHeight, 2));
    auto tiles = step();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(band_rows(tiles[0]), (std::vector<std::uint16_t>{0, 128}));

    feed_->push(CaptureError::FrameCapture);
    EXPECT_TRUE(step().empty());
    EXPECT_EQ(log.count("capture failed; reopening"), 1u);
    EXPECT_EQ(default_opens_, 2);
    EXPECT_EQ(encoders, 2);

    feed_->push(picture(kWidth, kHeight, 3));
    auto video = step();
    ASSERT_EQ(video.size(), 1u);
    auto packets = decode(video[0]);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].keyframe, std::optional<bool>(true));

    auto announced = log.lines_with("H.264 video");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_NE(announced[1].find("width=128 height=256"), std::string::npos) << announced[1];
    EXPECT_NE(announced[1].find("[info]"), std::string::npos) << announced[1];
    EXPECT_NE(log.lines_with("H.264 failed")[0].find("[warning]"), std::string::npos);
}

TEST_F(CaptureLoopTest, H264UnavailableSendsTiles) {
    CapturedLog log;
    parameters_.use_h264 = true;
    parameters_.create_encoder =
        [](std::uint32_t, std::uint32_t, std::uint32_t,
           std::uint32_t) -> std::expected<media::H264Encoder, media::H264Error> {
        return std::unexpected(media::H264Error{media::H264ErrorKind::NoTransform, ""});
    };
    feed_->push(picture(kWidth, kHeight, 1));
    start();
    auto batches = step();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(band_rows(batches[0]), (std::vector<std::uint16_t>{0, 128}));
    EXPECT_EQ(log.count("H.264 unavailable; sending JPEG tiles"), 1u);
    EXPECT_EQ(log.count("H.264 video"), 0u);
}

TEST_F(CaptureLoopTest, CaptureFailureReopensTheDefaultWhenTheMonitorNoLongerOpens) {
    CapturedLog log;
    parameters_.monitor = 1;
    default_width_ = 64;  // the primary monitor is smaller, so its tiles show where they came from
    default_height_ = 128;
    feed_->push(picture(kWidth, kHeight, 1));
    start();

    auto first = step();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(decode(first[0])[0].tile->frame_width, kWidth);

    monitor_opens_ok_ = false;  // unplugged
    feed_->push(CaptureError::FrameCapture);
    EXPECT_TRUE(step().empty());
    EXPECT_EQ(log.count("capture failed; reopening"), 1u);
    EXPECT_NE(log.lines_with("capture failed; reopening")[0].find("[warning]"), std::string::npos);
    EXPECT_EQ(monitor_opens_, (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(default_opens_, 1);

    feed_->push(picture(64, 128, 2));
    auto primary = step();
    ASSERT_EQ(primary.size(), 1u);
    auto tiles = decode(primary[0]);
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].tile->frame_width, 64);
    EXPECT_EQ(tiles[0].tile->frame_height, 128);
}

TEST_F(CaptureLoopTest, FailedReopenKeepsTheOldSessionAndRetries) {
    CapturedLog log;
    feed_->push(picture(kWidth, kHeight, 1));
    start();
    ASSERT_EQ(step().size(), 1u);

    default_opens_ok_ = false;
    feed_->push(CaptureError::FrameCapture);
    EXPECT_TRUE(step().empty());
    EXPECT_EQ(default_opens_, 2);
    // Still the old session: its previous frame is kept, so only the changed band goes out.
    feed_->push(changed_from_row(picture(kWidth, kHeight, 1), kWidth, 200));
    auto changed = step();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(band_rows(changed[0]), (std::vector<std::uint16_t>{128}));
    EXPECT_EQ(log.count("capture failed; reopening"), 1u);
}

TEST_F(CaptureLoopTest, OpensTheChosenMonitorThenTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> monitor;
        bool monitor_opens;
        bool default_opens;
        std::size_t monitor_tries;
        int default_tries;
        bool starts;
    };
    const Case cases[] = {
        {"no monitor chosen", std::nullopt, true, true, 0, 1, true},
        {"chosen monitor opens", 2, true, true, 1, 0, true},
        {"chosen monitor gone", 2, false, true, 1, 1, true},
        {"nothing opens", 2, false, false, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        auto feed = std::make_shared<Feed>();
        StreamingParameters parameters;
        parameters.monitor = c.monitor;
        std::size_t monitor_tries = 0;
        int default_tries = 0;
        parameters.open_monitor =
            [&](std::uint64_t index) -> std::expected<CaptureSession, CaptureError> {
            ++monitor_tries;
            EXPECT_EQ(index, 2u);
            if (!c.monitor_opens) {
                return std::unexpected(CaptureError::DeviceInit);
            }
            return CaptureSession(std::make_unique<FeedSource>(feed, kWidth, kHeight));
        };
        parameters.open_default = [&]() -> std::expected<CaptureSession, CaptureError> {
            ++default_tries;
            if (!c.default_opens) {
                return std::unexpected(CaptureError::DeviceInit);
            }
            return CaptureSession(std::make_unique<FeedSource>(feed, kWidth, kHeight));
        };
        BatchQueue queue(io_.get_executor());
        StreamCells cells;
        std::jthread thread([&](std::stop_token stop) {
            run_capture(stop, parameters, cells, queue);
            feed->thread_ended();
        });
        EXPECT_TRUE(feed->step());
        EXPECT_EQ(monitor_tries, c.monitor_tries);
        EXPECT_EQ(default_tries, c.default_tries);
        // A capture that cannot start ends the thread by itself and closes the queue.
        EXPECT_EQ(queue.closed(), !c.starts);
        EXPECT_EQ(log.count("screen capture could not start"), c.starts ? 0u : 1u);
        thread.request_stop();
        feed->release();
    }
}

TEST_F(CaptureLoopTest, ClosingTheQueueEndsACaptureThreadWaitingForRoom) {
    for (std::uint8_t shade = 1; shade <= 3; ++shade) {
        feed_->push(picture(kWidth, kHeight, shade * 20));
    }
    start();
    // Two batches fill the queue (nobody sends them); the third finds no room and waits until
    // the sending side closes the queue.
    ASSERT_TRUE(feed_->step());
    ASSERT_TRUE(feed_->step());
    ASSERT_TRUE(feed_->pass_one());
    queue_.close();
    EXPECT_TRUE(thread_ends());
    EXPECT_FALSE(queue_.try_take().has_value());
}

TEST(BatchQueueTest, HoldsTwoBatchesAndWakesTheProducerWhenOneIsTaken) {
    asio::io_context io;
    BatchQueue queue(io.get_executor());
    std::stop_source stop;
    ASSERT_TRUE(queue.put({Bytes{1}}, stop.get_token()));
    ASSERT_TRUE(queue.put({Bytes{2}}, stop.get_token()));
    std::promise<bool> third_put;
    auto third = third_put.get_future();
    std::jthread producer([&] { third_put.set_value(queue.put({Bytes{3}}, stop.get_token())); });
    EXPECT_EQ(queue.try_take(), std::optional<Batch>(Batch{Bytes{1}}));
    ASSERT_EQ(third.wait_for(kLiveness), std::future_status::ready);
    EXPECT_TRUE(third.get());
    EXPECT_EQ(queue.try_take(), std::optional<Batch>(Batch{Bytes{2}}));
    EXPECT_EQ(queue.try_take(), std::optional<Batch>(Batch{Bytes{3}}));
    EXPECT_FALSE(queue.try_take().has_value());

    // A stop request ends a producer waiting for room without queueing its batch.
    ASSERT_TRUE(queue.put({Bytes{4}}, stop.get_token()));
    ASSERT_TRUE(queue.put({Bytes{5}}, stop.get_token()));
    std::promise<bool> blocked_put;
    auto blocked = blocked_put.get_future();
    producer =
        std::jthread([&] { blocked_put.set_value(queue.put({Bytes{6}}, stop.get_token())); });
    stop.request_stop();
    ASSERT_EQ(blocked.wait_for(kLiveness), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(queue.try_take(), std::optional<Batch>(Batch{Bytes{4}}));
    EXPECT_EQ(queue.try_take(), std::optional<Batch>(Batch{Bytes{5}}));
    EXPECT_FALSE(queue.try_take().has_value());
}

TEST(H264BitrateTest, FollowsTheFormula) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::uint8_t fps;
        std::optional<std::uint8_t> quality;
        std::uint8_t max_quality;
        std::uint32_t bits_per_second;
    };
    const Case cases[] = {
        // At creation the quality is left out.
        {1920, 1080, 30, std::nullopt, 70, 7'464'960},
        {1920, 1080, 60, std::nullopt, 70, 14'929'920},
        // Scaled by quality ÷ max_quality, never above 1, truncated to whole bits.
        {1920, 1080, 30, 70, 70, 7'464'960},
        {1920, 1080, 30, 35, 70, 3'732'480},
        {1920, 1080, 30, 60, 70, 6'398'537},
        {1920, 1080, 30, 100, 70, 7'464'960},
        // max_quality is taken as configured, below the adaptive floor too.
        {1920, 1080, 30, 5, 10, 3'732'480},
        // Frame rate and quality count as at least 1.
        {3840, 2160, 0, std::nullopt, 70, 995'328},
        {3840, 2160, 1, 0, 1, 995'328},
        // Clamped to 500 000 … 20 000 000.
        {640, 480, 5, std::nullopt, 70, 500'000},
        {3840, 2160, 60, std::nullopt, 70, 20'000'000},
        {3840, 2160, 60, 1, 100, 597'196},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h264_bitrate(c.width, c.height, c.fps, c.quality, c.max_quality),
                  c.bits_per_second)
            << c.width << "x" << c.height << " fps " << int(c.fps) << " quality "
            << (c.quality ? int(*c.quality) : -1) << "/" << int(c.max_quality);
    }
}

}  // namespace
}  // namespace varnik::session
