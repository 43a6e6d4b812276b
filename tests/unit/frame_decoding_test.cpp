/*
 * Drives H.264 packets through the decoding thread, its queue and its sinks, and checks which
 * pictures come out, how many key-frame requests are raised, and that stopping returns. A real
 * encoder supplies the packets, a mutex-guarded sink records what the thread delivers, and a
 * second decoder fed the same packets gives the pixels to compare with. Decoding runs on its own
 * thread, so tests submit, wait on the sink for a count, and stop the thread before they read
 * final numbers. Other tests call the queue, the channel sink and the payload dispatcher directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "media/h264.hpp"
#include "session/frame_decoding.hpp"
#include "session/screen_records.hpp"
#include "support/band_jpeg.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;

// Generous limits for waits on the decoding thread; a test that needs one has failed anyway.
constexpr auto patience = 30s;

// Shared by the encoder and moving_frame(), which must agree on the size of the buffer handed
// over.
constexpr std::uint32_t width = 320;
constexpr std::uint32_t height = 240;

// Draws frame `t` as BGRA, four bytes a pixel with no padding between rows. Each `t` gives a
// different picture, so a lost, repeated or swapped picture shows up when pixels are compared.
Bytes moving_frame(std::uint32_t t) {
    Bytes bgra(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
            // The 48x48 square moves 8 pixels right per frame: at t = 2 it covers columns 16 to 63
            // and rows 32 to 79. From t = 40 its left edge is at 320, outside the picture.
            const bool in_square = x >= t * 8 && x < t * 8 + 48 && y >= 32 && y < 80;
            // Multiplying before dividing keeps the ramp smooth and within a byte: x = 319 gives
            // 319 * 255 / 320 = 254.
            p[0] = in_square ? 240 : static_cast<std::uint8_t>(x * 255 / width);
            p[1] = in_square ? 220 : static_cast<std::uint8_t>(y * 255 / height);
            // This ramp shifts by 4 per frame, so pixels outside the square change too. The mask
            // wraps it: x = 319, y = 239, t = 0 gives 558, stored as 46.
            p[2] = static_cast<std::uint8_t>((x + y + 4 * t) & 0xff);
            p[3] = 255;
        }
    }
    return bgra;
}

// Real packets of one stream: frame i of the encoder, a key picture where asked.
class Stream {
  public:
    // ASSERT macros cannot be used in a constructor, so a failure is recorded and encoder_ stays
    // empty, which next() checks.
    Stream() {
        auto encoder = media::H264Encoder::create(width, height, 30, 2'000'000);
        if (!encoder) {
            ADD_FAILURE() << media::to_text(encoder.error());
            return;
        }
        encoder_.emplace(std::move(*encoder));
    }

    // Encodes the next moving_frame() picture. On failure the test is already marked failed and an
    // empty packet comes back, so callers need no check of their own.
    H264Packet next(bool force_keyframe = false) {
        if (!encoder_) {
            return {};
        }
        auto packets = encoder_->encode(moving_frame(frame_++), force_keyframe);
        // Tests match packet numbers to picture numbers, so an encoder that held a frame back or
        // split it would upset their counts.
        if (!packets || packets->size() != 1) {
            ADD_FAILURE() << "expected one packet per frame";
            return {};
        }
        auto& packet = packets->front();
        return H264Packet{packet.keyframe, std::move(packet.data)};
    }

  private:
    std::optional<media::H264Encoder> encoder_;
    std::uint32_t frame_ = 0;
};

// A slice of a predicted picture made of nothing but one bits: the decoder refuses it.
H264Packet corrupt_packet(bool claimed_keyframe) {
    // A four-byte start code, then a header byte whose low five bits are 1, the type of a slice in
    // a non-key picture.
    Bytes data = {0x00, 0x00, 0x00, 0x01, 0x41};
    data.resize(data.size() + 64, 0xff);
    // The flag travels beside the bytes and is not derived from them, so the same bad data can
    // also pose as a key frame.
    return H264Packet{claimed_keyframe, std::move(data)};
}

// What an independent decoder makes of `packets`, in order: one RGBA buffer per picture.
std::vector<Bytes> reference_pictures(const std::vector<H264Packet>& packets) {
    std::vector<Bytes> out;
    auto decoder = media::H264Decoder::create();
    if (!decoder) {
        ADD_FAILURE() << media::to_text(decoder.error());
        return out;
    }
    // One decoder takes the whole list, because predicted pictures build on earlier ones; the list
    // therefore has to begin with a key frame.
    for (const auto& packet : packets) {
        auto pictures = decoder->decode(packet.data);
        EXPECT_TRUE(pictures.has_value());
        // EXPECT_TRUE does not leave the function, so the result is tested again before use. After
        // a failure the list comes back shorter than `packets`.
        if (pictures) {
            for (auto& picture : *pictures) {
                out.push_back(std::move(picture.rgba));
            }
        }
    }
    return out;
}

// Records pictures and key-frame signals from the decoding thread. With a gate closed, a delivery
// waits until the gate opens (or the sink is cancelled), like a full update channel.
class RecordingSink : public PictureSink {
  public:
    bool deliver(event::ScreenImage image) override {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a test can tell that the thread has reached the sink while
        // the gate still holds it there.
        ++entered_;
        changed_.notify_all();
        // Waiting releases the mutex, which lets set_gate() and cancel() in. The condition is
        // checked before sleeping too, so a gate opened earlier is not missed.
        changed_.wait(lock, [this] { return gate_open_ || cancelled_; });
        // Cancellation wins over an open gate: once cancelled, no further picture is recorded.
        if (cancelled_) {
            return false;
        }
        images_.push_back(std::move(image));
        changed_.notify_all();
        return true;
    }
    // Lasting: nothing resets the flag, so later deliveries return false at once.
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }

    // Not part of PictureSink; tests pass it to the decoding thread as its callback. It wakes
    // nobody because no wait depends on this count.
    void keyframe_needed() {
        std::lock_guard lock(mutex_);
        ++keyframe_signals_;
    }

    void set_gate(bool open) {
        std::lock_guard lock(mutex_);
        gate_open_ = open;
        changed_.notify_all();
    }

    // Succeeds on `count` or more pictures, so tests check the exact number after stopping.
    // Returns false when the time limit runs out.
    bool wait_for_images(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return images_.size() >= count; });
    }
    // Counts deliveries begun, including one still held at the gate or refused by cancellation.
    bool wait_for_entries(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return entered_ >= count; });
    }

    // Returns a copy, so the caller can inspect the pictures without the lock.
    std::vector<event::ScreenImage> images() {
        std::lock_guard lock(mutex_);
        return images_;
    }
    int keyframe_signals() {
        std::lock_guard lock(mutex_);
        return keyframe_signals_;
    }

  private:
    // Guards all the fields below.
    std::mutex mutex_;
    // Shared by the decoding thread at the gate and the test thread waiting on counts; notify_all
    // is needed because waking just one could pick the wrong waiter.
    std::condition_variable changed_;
    std::vector<event::ScreenImage> images_;
    std::size_t entered_ = 0;
    int keyframe_signals_ = 0;
    bool gate_open_ = true;
    bool cancelled_ = false;
};

class DecodingThreadTest : public ::testing::Test {
  protected:
    // sink_ is declared before decoding_, so it is set by the time it is passed on. The callback
    // holds its own shared reference to the sink.
    DecodingThreadTest()
        : sink_(std::make_shared<RecordingSink>()),
          decoding_(io_.get_executor(), sink_, [sink = sink_] { sink->keyframe_needed(); }) {}

    // Passes packets as const, so the caller's list keeps its data and can be decoded again for
    // reference.
    void submit_all(const std::vector<H264Packet>& packets) {
        for (const auto& packet : packets) {
            decoding_.submit(packet);
        }
    }

    // Runs the stop coroutine to its end on io_. Once the thread is joined, signal and picture
    // counts no longer change.
    void stop() {
        testing::run_coroutine(io_, [this]() { return decoding_.stop(); });
    }

    // Declared before decoding_, which takes its executor, so it is built first and destroyed
    // last.
    asio::io_context io_;
    std::shared_ptr<RecordingSink> sink_;
    H264DecodingThread decoding_;
    Stream stream_;
};

TEST_F(DecodingThreadTest, NothingIsShownBeforeTheFirstKeyFrame) {
    auto key = stream_.next(true);
    ASSERT_TRUE(key.keyframe);
    // Predicted pictures of another stream: a fresh decoder cannot decode them.
    Stream other;
    // Throws away the picture that the following packets of this stream build on.
    other.next();
    // Braced lists are evaluated left to right, so the last packet is the one that follows `key`
    // in its stream.
    std::vector<H264Packet> packets = {other.next(), other.next(), key, stream_.next()};
    ASSERT_FALSE(packets[0].keyframe);
    submit_all(packets);

    ASSERT_TRUE(sink_->wait_for_images(2));
    stop();
    EXPECT_FALSE(decoding_.started()) << "stop() joins the thread";
    auto images = sink_->images();
    ASSERT_EQ(images.size(), 2u);
    // Dropped unseen: decoding them would have failed and asked for a key frame.
    EXPECT_EQ(sink_->keyframe_signals(), 0);
    auto reference = reference_pictures({packets[2], packets[3]});
    ASSERT_EQ(reference.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(images[i].width, width);
        EXPECT_EQ(images[i].height, height);
        EXPECT_EQ(images[i].rgba, reference[i]) << "picture " << i;
    }
}

// Eight packets give four pictures (0, 1, 6, 7) and two signals (2 and 4). Packets 3 and 5 are
// dropped while a key frame is awaited and add no signal.
TEST_F(DecodingThreadTest, EachFailedPacketAsksOnceAndPredictedPacketsWaitForAKeyFrame) {
    std::vector<H264Packet> packets;
    packets.push_back(stream_.next(true));     // 0 shown
    packets.push_back(stream_.next());         // 1 shown
    packets.push_back(corrupt_packet(false));  // 2 fails: first signal
    packets.push_back(stream_.next());         // 3 dropped (it would decode: the chain is intact)
    packets.push_back(corrupt_packet(true));   // 4 a key frame that fails: second signal
    packets.push_back(stream_.next());         // 5 dropped
    packets.push_back(stream_.next(true));     // 6 shown
    packets.push_back(stream_.next());         // 7 shown
    // Submitting does not wait for the thread, so the list must fit even if nothing is taken yet;
    // a packet lost to a full queue would change the counts.
    ASSERT_LE(packets.size(), DecodeQueue::capacity);
    submit_all(packets);

    ASSERT_TRUE(sink_->wait_for_images(4));
    stop();
    EXPECT_EQ(sink_->keyframe_signals(), 2);
    auto images = sink_->images();
    ASSERT_EQ(images.size(), 4u);
    // Two separate runs, each starting at a key frame, since the packets between them yield no
    // picture.
    auto before = reference_pictures({packets[0], packets[1]});
    auto after = reference_pictures({packets[6], packets[7]});
    ASSERT_EQ(before.size() + after.size(), 4u);
    EXPECT_EQ(images[0].rgba, before[0]);
    EXPECT_EQ(images[1].rgba, before[1]);
    EXPECT_EQ(images[2].rgba, after[0]);
    EXPECT_EQ(images[3].rgba, after[1]);
}

TEST_F(DecodingThreadTest, PacketsLostToAFullQueueAskForAKeyFrameOnce) {
    // Holding the thread at the sink makes the filling of the queue predictable, whatever the
    // decoder's speed.
    sink_->set_gate(false);
    submit_all({stream_.next(true)});
    ASSERT_TRUE(sink_->wait_for_entries(1));  // the thread now waits on the sink
    std::vector<H264Packet> queued;
    // The key frame has already left the queue, so exactly `capacity` packets fit.
    for (std::size_t i = 0; i < DecodeQueue::capacity; ++i) {
        queued.push_back(stream_.next());
    }
    submit_all(queued);
    submit_all({stream_.next(), stream_.next()});  // no room: dropped
    sink_->set_gate(true);
    ASSERT_TRUE(sink_->wait_for_images(1 + DecodeQueue::capacity));
    // The loss alone raises nothing; it becomes visible with the next packet that is accepted.
    EXPECT_EQ(sink_->keyframe_signals(), 0);

    // All earlier pictures have been recorded, so the queue has room again. The first of these
    // packets raises the request, the second only waits for a key frame.
    submit_all({stream_.next(), stream_.next()});  // after the gap: dropped, one request
    submit_all({stream_.next(true)});
    // The first key frame, the `capacity` queued packets and this key frame: 1 + capacity + 1.
    ASSERT_TRUE(sink_->wait_for_images(2 + DecodeQueue::capacity));
    stop();
    EXPECT_EQ(sink_->keyframe_signals(), 1);
    EXPECT_EQ(sink_->images().size(), 2 + DecodeQueue::capacity);
}

TEST_F(DecodingThreadTest, StopWakesAThreadWaitingOnTheSink) {
    sink_->set_gate(false);
    submit_all({stream_.next(true), stream_.next()});
    // Without this wait, stop() might run before the thread reaches the sink, and the blocked case
    // would go untested.
    ASSERT_TRUE(sink_->wait_for_entries(1));
    stop();  // returns: the cancelled sink ends the wait
    EXPECT_FALSE(decoding_.started());
    EXPECT_TRUE(sink_->images().empty());
}

TEST(DecodingThread, WithoutADecoderPacketsAreDroppedAndStopReturns) {
    asio::io_context io;
    auto sink = std::make_shared<RecordingSink>();
    // The last argument replaces the creation of the decoder with one that fails.
    H264DecodingThread decoding(
        io.get_executor(), sink, [sink] { sink->keyframe_needed(); },
        [] {
            return std::expected<media::H264Decoder, media::H264Error>(
                std::unexpect, media::H264Error{media::H264ErrorKind::Unsupported, {}});
        });
    Stream stream;
    for (int i = 0; i < 3; ++i) {
        // The first packet is a key frame, so the missing decoder is the reason for the drop, not
        // a missing key frame.
        decoding.submit(stream.next(i == 0));
    }
    testing::run_coroutine(io, [&]() { return decoding.stop(); });
    EXPECT_FALSE(decoding.started());
    EXPECT_TRUE(sink->images().empty());
    EXPECT_EQ(sink->keyframe_signals(), 0);
}

// The real update channel, full and unread: the thread blocks in its delivery, and stopping it
// still returns.
TEST(EventChannelSink, FullChannelDoesNotHoldUpStop) {
    asio::io_context io;
    // Room for one update and no reader: the first picture fills the channel and the second has to
    // wait.
    auto events = std::make_shared<EventChannel>(io.get_executor(), 1);
    auto channel_sink = std::make_shared<EventChannelSink>(events);

    // Counts deliveries as they begin, then hands them on.
    struct Counting : PictureSink {
        std::shared_ptr<PictureSink> next;
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        bool deliver(event::ScreenImage image) override {
            {
                // The lock ends before the picture is handed on. That call can block, and holding
                // the mutex meanwhile would lock out the test waiting for the count.
                std::lock_guard lock(mutex);
                ++entered;
            }
            changed.notify_all();
            return next->deliver(std::move(image));
        }
        // Has to be passed on, because the blocked wait is in the inner sink.
        void cancel() override { next->cancel(); }
    };
    auto counting = std::make_shared<Counting>();
    counting->next = channel_sink;

    // Needs no lock, as it is read only after stop() has joined the thread.
    int signals = 0;
    H264DecodingThread decoding(io.get_executor(), counting, [&signals] { ++signals; });
    Stream stream;
    decoding.submit(stream.next(true));
    decoding.submit(stream.next());
    decoding.submit(stream.next());
    {
        std::unique_lock lock(counting->mutex);
        // A second entry means the first delivery has returned, so its picture is in the channel
        // and the next one meets a full channel.
        ASSERT_TRUE(
            counting->changed.wait_for(lock, patience, [&] { return counting->entered >= 2; }));
    }
    testing::run_coroutine(io, [&]() { return decoding.stop(); });
    EXPECT_FALSE(decoding.started());
    EXPECT_EQ(signals, 0);
    // The first picture is in the channel, whole.
    bool got = events->try_receive([](asio::error_code, SessionEvent update) {
        auto* image = std::get_if<event::ScreenImage>(&update);
        // Inside the lambda this leaves only the lambda, not the test.
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->rgba.size(), std::size_t{width} * height * 4);
    });
    EXPECT_TRUE(got);
}

TEST(EventChannelSink, ClosedChannelOrCancelEndsDelivery) {
    asio::io_context io;
    {
        auto events = std::make_shared<EventChannel>(io.get_executor(), 4);
        EventChannelSink sink(events);
        EXPECT_TRUE(sink.deliver(event::ScreenImage{1, 1, Bytes(4, 0)}));
        // The channel still has room for three updates, so the refusal that follows comes from the
        // cancellation and not from lack of space.
        sink.cancel();
        EXPECT_FALSE(sink.deliver(event::ScreenImage{1, 1, Bytes(4, 0)}));
    }
    {
        auto events = std::make_shared<EventChannel>(io.get_executor(), 4);
        events->close();
        EventChannelSink sink(events);
        // The refusal completes through the channel's executor.
        auto work = asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        EXPECT_FALSE(sink.deliver(event::ScreenImage{1, 1, Bytes(4)}));
        // Must come before join(): while the guard is held, run() does not return.
        work.reset();
        runner.join();
    }
}

TEST(DecodeQueue, FullQueueDropsAndMarksTheNextPacketAndCloseWakesTheTaker) {
    DecodeQueue queue;
    for (std::size_t i = 0; i < DecodeQueue::capacity; ++i) {
        // The data byte serves as a label that shows which packet comes out; nothing is decoded
        // here.
        EXPECT_TRUE(queue.put(H264Packet{false, Bytes{static_cast<std::uint8_t>(i)}}));
    }
    // A key-frame flag gives no precedence: a full queue refuses these as well.
    EXPECT_FALSE(queue.put(H264Packet{true, Bytes{100}}));
    EXPECT_FALSE(queue.put(H264Packet{true, Bytes{101}}));
    // Frees one place. This packet was queued before the loss, so it carries no mark.
    auto first = queue.take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->after_gap);
    EXPECT_EQ(first->packet.data, Bytes{0});
    // The first packet accepted after the loss, and so the one that carries the mark.
    EXPECT_TRUE(queue.put(H264Packet{false, Bytes{102}}));
    EXPECT_TRUE(queue.put(H264Packet{false, Bytes{103}}) == false) << "full again";
    for (std::size_t i = 1; i < DecodeQueue::capacity; ++i) {
        auto entry = queue.take();
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->after_gap);
        EXPECT_EQ(entry->packet.data, Bytes{static_cast<std::uint8_t>(i)});
    }
    auto marked = queue.take();
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->after_gap) << "packets 100 and 101 were lost before it";
    EXPECT_EQ(marked->packet.data, Bytes{102});

    std::optional<DecodeQueue::Entry> taken;
    // The taker may call take() before or after close(); both orders must end with no entry.
    std::thread taker([&] { taken = queue.take(); });
    queue.close();
    taker.join();
    EXPECT_FALSE(taken.has_value());
    // The queue is empty here, so it is the closing that refuses the packet.
    EXPECT_FALSE(queue.put(H264Packet{true, Bytes{1}}));
}

Bytes tile_payload(std::uint16_t fw, std::uint16_t fh, std::uint16_t x, std::uint16_t y,
                   Bytes jpeg) {
    Bytes out;
    encode_tile_payload(out, TileHeader{fw, fh, x, y}, jpeg);
    return out;
}

TEST(DispatchScreenPayload, TilesBecomeFramesAndOtherRecordsAreDropped) {
    asio::io_context io;
    auto sink = std::make_shared<RecordingSink>();
    H264DecodingThread decoding(io.get_executor(), sink, [sink] { sink->keyframe_needed(); });

    // A zero type byte, then four 16-bit fields, high byte first: 0x0780 = 1920, 0x0438 = 1080, 0
    // and 0x0080 = 128. The JPEG bytes follow directly.
    const Bytes example = {0x00, 0x07, 0x80, 0x04, 0x38, 0x00, 0x00, 0x00, 0x80, 0xff, 0xd8, 0xff};
    EXPECT_EQ(example, tile_payload(1920, 1080, 0, 128, Bytes{0xff, 0xd8, 0xff}));
    const Bytes band = testing::band_jpeg(1920, 128);
    ASSERT_FALSE(band.empty());
    struct Case {
        const char* name;
        Bytes payload;
        // Empty when the payload must be dropped.
        std::optional<event::ScreenFrame> frame;
    };
    const Case cases[] = {
        {"tile", tile_payload(1920, 1080, 0, 128, band),
         event::ScreenFrame{1920, 1080, 0, 128, band}},
        {"tile of one byte that is no JPEG", tile_payload(65535, 2, 65534, 1, Bytes{0x42}), {}},
        {"tile header without JPEG",
         Bytes{0x00, 0x07, 0x80, 0x04, 0x38, 0x00, 0x00, 0x00, 0x80},
         {}},
        {"tile type alone", Bytes{0x00}, {}},
        {"empty", Bytes{}, {}},
        {"H.264 type without keyframe byte", Bytes{0x01}, {}},
        {"unknown type", Bytes{0x02, 0x01, 0x00, 0x00, 0x00, 0x01}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = dispatch_screen_payload(c.payload, decoding);
        // Stops at a mismatch, so c.frame is known to hold a value wherever it is read below.
        ASSERT_EQ(frame.has_value(), c.frame.has_value());
        if (frame) {
            EXPECT_EQ(frame->frame_width, c.frame->frame_width);
            EXPECT_EQ(frame->frame_height, c.frame->frame_height);
            EXPECT_EQ(frame->x, c.frame->x);
            EXPECT_EQ(frame->y, c.frame->y);
            EXPECT_EQ(frame->jpeg, c.frame->jpeg);
        }
    }
    EXPECT_FALSE(decoding.started()) << "no H.264 packet came, so no thread";
}

// A tile's own size is what its JPEG header declares, and whoever draws it allocates for that:
// only tiles that lie wholly inside a frame of a size a viewer takes are passed on; every other
// is dropped with a warning that says why.
TEST(DispatchScreenPayload, TilesOutsideTheirFrameAreRefusedWithAMessage) {
    asio::io_context io;
    auto sink = std::make_shared<RecordingSink>();
    H264DecodingThread decoding(io.get_executor(), sink, [sink] { sink->keyframe_needed(); });
    // At 128 rows high, this band fits a 480-row frame down to y = 352 (352 + 128 = 480); y = 353
    // would end at 481.
    const Bytes band = testing::band_jpeg(640, 128);
    // In a 640x480 frame the last place for this tile is 624,464; x = 625 would end at 641.
    const Bytes small = testing::band_jpeg(16, 16);
    ASSERT_FALSE(band.empty());
    ASSERT_FALSE(small.empty());
    struct Case {
        const char* name;
        std::uint16_t frame_width, frame_height, x, y;
        Bytes jpeg;
        const char* refusal;  // nothing when the tile is passed on
    };
    // At x = 65535 a 16-pixel tile ends at 65551, which would wrap to 15 in 16 bits and seem to
    // fit. The frame of no width expects the size message although the tile would not fit either,
    // so the frame size has to be judged first.
    const Case cases[] = {
        {"a band inside", 640, 480, 0, 128, band, nullptr},
        {"the last band, flush with the bottom", 640, 480, 0, 352, band, nullptr},
        {"a small tile in the bottom right corner", 640, 480, 624, 464, small, nullptr},
        {"one pixel past the right edge", 640, 480, 625, 0, small,
         "the 16x16 tile at 625,0 reaches past the 640x480 frame"},
        {"one pixel past the bottom edge", 640, 480, 0, 353, band,
         "the 640x128 tile at 0,353 reaches past the 640x480 frame"},
        {"wider than its frame", 320, 480, 0, 0, band,
         "the 640x128 tile at 0,0 reaches past the 320x480 frame"},
        {"a corner outside the frame", 640, 480, 65535, 65535, small,
         "the 16x16 tile at 65535,65535 reaches past the 640x480 frame"},
        {"a header declaring 16384x16384 for a small tile", 640, 480, 0, 0,
         testing::declaring(small, 16384, 16384),
         "the 16384x16384 tile at 0,0 reaches past the 640x480 frame"},
        {"a header declaring one row more than its frame has", 640, 128, 0, 0,
         testing::declaring(band, 640, 129),
         "the 640x129 tile at 0,0 reaches past the 640x128 frame"},
        {"no JPEG header", 640, 480, 0, 0, Bytes{0xff, 0xd8, 0xff, 0xe0, 0x00},
         "the tile is not a JPEG image"},
        {"a frame over the size limit", 16385, 480, 0, 0, small,
         "the frame size 16385x480 is not between 1 and 16384 pixels a side"},
        {"a frame of no width", 0, 480, 0, 0, small,
         "the frame size 0x480 is not between 1 and 16384 pixels a side"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so the counts below see only that case's messages.
        test::LogCapture log;
        auto frame = dispatch_screen_payload(
            tile_payload(c.frame_width, c.frame_height, c.x, c.y, c.jpeg), decoding);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->jpeg, c.jpeg);
            // A tile that is passed on must not leave a warning either.
            EXPECT_EQ(log.count("screen tile refused"), 0u) << log.text();
            continue;
        }
        EXPECT_FALSE(frame.has_value());
        EXPECT_TRUE(log.contains("warning screen tile refused x=" + std::to_string(c.x) +
                                 " y=" + std::to_string(c.y) + " reason=\"" + c.refusal + "\""))
            << log.text();
    }
}

TEST(DispatchScreenPayload, H264PacketsGoToTheDecodingThreadWithTheirKeyframeBit) {
    asio::io_context io;
    auto sink = std::make_shared<RecordingSink>();
    H264DecodingThread decoding(io.get_executor(), sink, [sink] { sink->keyframe_needed(); });
    Stream stream;
    auto key = stream.next(true);
    auto predicted = stream.next();
    Bytes payload;

    // The key frame sent with a clear keyframe bit is dropped like any packet before a key frame.
    encode_h264_payload(payload, false, key.data);
    // The result carries tiles only, so it is empty for an H.264 packet whether that packet is
    // used or dropped.
    EXPECT_FALSE(dispatch_screen_payload(payload, decoding));
    EXPECT_TRUE(decoding.started()) << "the first H.264 packet starts the thread";
    // Bit 0 alone decides; other bits of the flag byte mean nothing.
    payload[1] = 0xfe;
    // 0xfe has every bit set but bit 0, so the same key frame is dropped a second time.
    EXPECT_FALSE(dispatch_screen_payload(payload, decoding));
    // Only the flag changes; the picture data is the same as in the two dropped attempts.
    payload[1] = 0x01;
    EXPECT_FALSE(dispatch_screen_payload(payload, decoding));
    encode_h264_payload(payload, false, predicted.data);
    EXPECT_FALSE(dispatch_screen_payload(payload, decoding));

    // Four packets went in, but the first two were dropped, leaving the key frame and the
    // predicted picture.
    ASSERT_TRUE(sink->wait_for_images(2));
    testing::run_coroutine(io, [&]() { return decoding.stop(); });
    auto reference = reference_pictures({key, predicted});
    auto images = sink->images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].rgba, reference[0]);
    EXPECT_EQ(images[1].rgba, reference[1]);
    // The two drops happened without a decoding attempt, so they raised no request.
    EXPECT_EQ(sink->keyframe_signals(), 0);
}

TEST(HelloCapabilities, H264OnlyWhenEnabledAndADecoderExists) {
    EXPECT_EQ(hello_capabilities(false), 0u);
    // Asks for a decoder here as well, so the expectation holds on machines with and without one.
    EXPECT_EQ(hello_capabilities(true), media::H264Decoder::create() ? msg::capability_h264 : 0u);
}

}  // namespace
}  // namespace varnik::session
