#pragma once

// The viewer's side of the screen: the receiver task that reads one screen stream and dispatches
// each record itself (a JPEG tile becomes a ScreenFrame update, an H.264 packet goes to the
// decoding thread), and the decoding thread that turns packets into ScreenImage updates. The
// decoder and its wait for a key frame outlive the screen streams: a new stream does not reset
// them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/bytes.hpp"
#include "media/h264.hpp"
#include "net/quic_endpoint.hpp"
#include "session/inbox.hpp"
#include "session/session_types.hpp"
#include "session/side_task.hpp"

namespace varnik::session {

// What this device announces in Hello: msg::capability_h264 when `h264_enabled` is set and a
// decoder can be created here.
std::uint32_t hello_capabilities(bool h264_enabled);

struct H264Packet {
    bool keyframe = false;
    Bytes data;  // one access unit as the host's encoder produced it
};

// Packets from the session task to the decoding thread. Putting never waits, so a slow decoder
// cannot hold up the session task: a packet that finds the queue full (or closed) is dropped, and
// the next packet that gets in carries `after_gap`, since the pictures after a lost packet refer
// to it and only a key frame makes the stream whole again.
class DecodeQueue {
  public:
    // A quarter of a second at 30 frames per second: enough to ride out a key picture's longer
    // decode, short enough that a decoder that cannot keep up shows as a gap soon rather than as
    // a growing delay.
    static constexpr std::size_t capacity = 8;

    struct Entry {
        H264Packet packet;
        bool after_gap = false;  // packets were dropped right before this one
    };

    // False when the packet was dropped.
    bool put(H264Packet packet);
    // The next packet, waiting for one; nothing once the queue is closed.
    std::optional<Entry> take();
    // Wakes a waiting take(); packets still queued are discarded. From any thread.
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;
    bool gap_ = false;
    bool closed_ = false;
};

// Where decoded pictures go, seen from the decoding thread.
class PictureSink {
  public:
    virtual ~PictureSink() = default;
    // Delivers one picture, waiting while the sink has no room. False when the sink is gone or
    // cancel() was called.
    virtual bool deliver(event::ScreenImage image) = 0;
    // Wakes a deliver() in progress and makes every later one fail. From any thread.
    virtual void cancel() = 0;
};

// A PictureSink onto the session's update channel. The channel's executor must be running for a
// delivery that has to wait for room to complete.
class EventChannelSink final : public PictureSink {
  public:
    explicit EventChannelSink(std::shared_ptr<EventChannel> events);
    bool deliver(event::ScreenImage image) override;
    void cancel() override;

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };
    std::shared_ptr<EventChannel> events_;
    // Shared with the completion of a waiting delivery, which may run after this sink is gone.
    std::shared_ptr<State> state_;
};

using DecoderFactory = std::function<std::expected<media::H264Decoder, media::H264Error>()>;

// The H.264 decoding thread: an operating-system thread that creates its decoder, takes packets
// from a DecodeQueue, drops everything but key frames while it waits for one, and delivers one
// ScreenImage per decoded picture. A failed decode (or a gap in the queue) makes it wait for a key
// frame again and calls `keyframe_needed` once, from the thread. submit() and stop() are called
// on the session's strand; `keyframe_needed` and the sink are called from the thread.
class H264DecodingThread {
  public:
    H264DecodingThread(asio::any_io_executor strand, std::shared_ptr<PictureSink> sink,
                       std::function<void()> keyframe_needed,
                       DecoderFactory make_decoder = &media::H264Decoder::create);
    // Closes the queue, cancels the sink and joins, if stop() has not done so.
    ~H264DecodingThread();
    H264DecodingThread(const H264DecodingThread&) = delete;
    H264DecodingThread& operator=(const H264DecodingThread&) = delete;

    // Starts the thread with the first packet, then queues each packet.
    void submit(H264Packet packet);
    bool started() const { return thread_.joinable(); }

    // Closes the queue, wakes a delivery in progress, and waits without blocking the strand until
    // the thread has ended; then joins it. Cheap when the thread never started.
    asio::awaitable<void> stop();

  private:
    void run();

    std::shared_ptr<PictureSink> sink_;
    std::function<void()> keyframe_needed_;
    DecoderFactory make_decoder_;
    DecodeQueue queue_;
    // Receives one value when the thread has ended, so that joining never blocks.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> ended_;
    std::thread thread_;
};

// The routing of one screen record by the receiver: a tile is returned as the
// ScreenFrame to emit; an H.264 packet goes to `decoding`; anything else is dropped. A tile that
// does not lie wholly inside a frame of a size a viewer takes, as its JPEG header tells
// (media::tile_refusal), is dropped with a warning ("screen tile refused").
std::optional<event::ScreenFrame> dispatch_screen_payload(ByteView payload,
                                                          H264DecodingThread& decoding);

// Everything of the viewer's screen for one session: the current screen receiver and the
// decoding thread. Used on the session's strand only.
class ViewerScreen {
  public:
    // `inbox` receives the key-frame requests for the session loop to send; `events` the tiles
    // and pictures.
    ViewerScreen(asio::any_io_executor strand, std::shared_ptr<InboxChannel> inbox,
                 std::shared_ptr<EventChannel> events,
                 DecoderFactory make_decoder = &media::H264Decoder::create);

    // ScreenStarted: stops the current receiver; the stream that belongs to this announcement
    // gets the next one. The host opens one stream per announcement, in order, so the streams of
    // earlier announcements that arrive late are let go unread.
    asio::awaitable<void> screen_started();
    // A screen stream from the host, in the order they arrived.
    asio::awaitable<void> stream_arrived(net::RecvStream stream);
    // ScreenStopped: stops the current receiver, then emits ScreenStopped so that the user
    // interface lets go of the last picture.
    asio::awaitable<void> screen_stopped();

    // Stops the receiver and the decoding thread. Before the connection goes.
    asio::awaitable<void> stop();

  private:
    asio::any_io_executor strand_;
    std::shared_ptr<EventChannel> events_;
    // Starts the receiver when the stream of the latest announcement is here.
    void start_receiver_if_due();

    // Streams that arrived before their announcement, at most this many (the newest kept).
    static constexpr std::size_t max_early_streams = 4;

    std::uint64_t announced_ = 0;  // ScreenStarted messages so far
    std::uint64_t arrived_ = 0;    // screen streams so far
    // Streams ahead of their announcement, each with its number (the count when it arrived).
    std::deque<std::pair<std::uint64_t, net::RecvStream>> early_;
    H264DecodingThread decoding_;
    SideTask receiver_;
};

// The screen receiver: reads the records of `stream` with the screen record limit and dispatches
// each (tiles to `events`, H.264 packets to `decoding`), until the stream ends, a read fails or a
// record is too long. Ends silently.
asio::awaitable<void> receive_screen(net::RecvStream stream, H264DecodingThread& decoding,
                                     std::shared_ptr<EventChannel> events);

}  // namespace varnik::session
