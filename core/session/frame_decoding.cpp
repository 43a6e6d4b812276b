#include "session/frame_decoding.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "media/tile_check.hpp"
#include "session/messages.hpp"
#include "session/screen_records.hpp"

namespace varnik::session {

std::uint32_t hello_capabilities(bool h264_enabled) {
    return h264_enabled && media::H264Decoder::create() ? msg::capability_h264 : 0;
}

// ---- DecodeQueue ----

bool DecodeQueue::put(H264Packet packet) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        if (entries_.size() >= capacity) {
            gap_ = true;
            return false;
        }
        entries_.push_back(Entry{std::move(packet), std::exchange(gap_, false)});
    }
    changed_.notify_one();
    return true;
}

std::optional<DecodeQueue::Entry> DecodeQueue::take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !entries_.empty(); });
    if (closed_) {
        return std::nullopt;
    }
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

void DecodeQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        entries_.clear();
    }
    changed_.notify_all();
}

// ---- EventChannelSink ----

EventChannelSink::EventChannelSink(std::shared_ptr<EventChannel> events)
    : events_(std::move(events)), state_(std::make_shared<State>()) {}

bool EventChannelSink::deliver(event::ScreenImage image) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) {
            return false;
        }
    }
    SessionEvent update = std::move(image);
    // A failed try_send leaves `update` untouched.
    if (events_->try_send(asio::error_code{}, std::move(update))) {
        return true;
    }
    // Full (or closed): queue behind the updates already waiting and sleep until the channel has
    // taken it. Cancelling abandons the wait, not the update: it stays queued, still ahead of
    // anything the session emits later, or goes with the channel.
    struct Outcome {
        bool done = false;
        bool delivered = false;
    };
    auto outcome = std::make_shared<Outcome>();
    events_->async_send(asio::error_code{}, std::move(update),
                        [state = state_, outcome](asio::error_code ec) {
                            {
                                std::lock_guard lock(state->mutex);
                                outcome->done = true;
                                outcome->delivered = !ec;
                            }
                            state->changed.notify_all();
                        });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return outcome->done || state_->cancelled; });
    return outcome->done && outcome->delivered;
}

void EventChannelSink::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->changed.notify_all();
}

// ---- H264DecodingThread ----

H264DecodingThread::H264DecodingThread(asio::any_io_executor strand,
                                       std::shared_ptr<PictureSink> sink,
                                       std::function<void()> keyframe_needed,
                                       DecoderFactory make_decoder)
    : sink_(std::move(sink)),
      keyframe_needed_(std::move(keyframe_needed)),
      make_decoder_(std::move(make_decoder)),
      ended_(strand, 1) {}

H264DecodingThread::~H264DecodingThread() {
    if (thread_.joinable()) {
        queue_.close();
        sink_->cancel();
        thread_.join();
    }
}

void H264DecodingThread::submit(H264Packet packet) {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    if (!queue_.put(std::move(packet))) {
        spdlog::debug("H.264 packet dropped: the decoder is behind or has ended");
    }
}

asio::awaitable<void> H264DecodingThread::stop() {
    if (!thread_.joinable()) {
        co_return;
    }
    queue_.close();
    sink_->cancel();
    asio::error_code ignored;
    co_await ended_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    thread_.join();
}

void H264DecodingThread::run() {
    auto decoder = make_decoder_();
    if (!decoder) {
        spdlog::warn("no H.264 decoder; the screen cannot be shown error=\"{}\"",
                     media::to_text(decoder.error()));
    } else {
        bool waiting_for_keyframe = true;
        while (auto entry = queue_.take()) {
            if (entry->after_gap && !entry->packet.keyframe) {
                // The packets in between are lost; what follows cannot decode without them.
                spdlog::debug("H.264 packets were dropped; asking for a keyframe");
                waiting_for_keyframe = true;
                keyframe_needed_();
            }
            if (waiting_for_keyframe && !entry->packet.keyframe) {
                continue;
            }
            auto pictures = decoder->decode(entry->packet.data);
            if (!pictures) {
                spdlog::warn("H.264 decode failed; asking for a keyframe error=\"{}\"",
                             media::to_text(pictures.error()));
                waiting_for_keyframe = true;
                keyframe_needed_();
                continue;
            }
            waiting_for_keyframe = false;
            bool sink_open = true;
            for (auto& picture : *pictures) {
                event::ScreenImage image{picture.width, picture.height, std::move(picture.rgba)};
                if (!sink_->deliver(std::move(image))) {
                    sink_open = false;
                    break;
                }
            }
            if (!sink_open) {
                break;
            }
        }
    }
    // Later packets are refused at once instead of filling a queue nobody takes from.
    queue_.close();
    ended_.try_send(asio::error_code{}, true);
}

// ---- dispatch ----

std::optional<event::ScreenFrame> dispatch_screen_payload(ByteView payload,
                                                          H264DecodingThread& decoding) {
    auto parsed = parse_screen_payload(payload);
    if (!parsed) {
        return std::nullopt;
    }
    if (auto* tile = std::get_if<TileRecord>(&*parsed)) {
        const TileHeader& at = tile->header;
        // The user interface sizes its decoding and drawing from these: a tile that does not lie
        // inside its frame never reaches it.
        if (auto refusal =
                media::tile_refusal(at.frame_width, at.frame_height, at.x, at.y, tile->jpeg)) {
            spdlog::warn("screen tile refused x={} y={} reason=\"{}\"", at.x, at.y, *refusal);
            return std::nullopt;
        }
        return event::ScreenFrame{tile->header.frame_width, tile->header.frame_height,
                                  tile->header.x, tile->header.y,
                                  Bytes(tile->jpeg.begin(), tile->jpeg.end())};
    }
    const auto& packet = std::get<H264Record>(*parsed);
    decoding.submit(H264Packet{packet.keyframe, Bytes(packet.data.begin(), packet.data.end())});
    return std::nullopt;
}

// ---- screen receiver ----

asio::awaitable<void> receive_screen(net::RecvStream stream, H264DecodingThread& decoding,
                                     std::shared_ptr<EventChannel> events) {
    for (;;) {
        auto payload = co_await net::read_frame(stream, screen_record_limit);
        if (!payload) {
            spdlog::debug("screen stream ended error=\"{}\"", payload.error().text());
            co_return;
        }
        auto frame = dispatch_screen_payload(*payload, decoding);
        if (!frame) {
            continue;
        }
        // Waiting for room in the update queue is what slows a screen stream the user interface
        // cannot keep up with; the session's control messages never wait behind it.
        SessionEvent tile = std::move(*frame);
        asio::error_code ec;
        co_await events->async_send(asio::error_code{}, std::move(tile),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;  // the session is ending
        }
    }
}

// ---- ViewerScreen ----

namespace {

std::function<void()> keyframe_signal(std::shared_ptr<InboxChannel> inbox) {
    return [channel = std::move(inbox)] {
        // The session loop sends the request; this waits for room in the inbox on its own, and
        // there is nothing to do when the session has ended.
        channel->async_send(asio::error_code{}, InboxItem{inbox::Outgoing{msg::KeyframeRequest{}}},
                            [](asio::error_code) {});
    };
}

}  // namespace

ViewerScreen::ViewerScreen(asio::any_io_executor strand, std::shared_ptr<InboxChannel> inbox,
                           std::shared_ptr<EventChannel> events, DecoderFactory make_decoder)
    : strand_(strand),
      events_(events),
      decoding_(strand, std::make_shared<EventChannelSink>(std::move(events)),
                keyframe_signal(std::move(inbox)), std::move(make_decoder)) {}

asio::awaitable<void> ViewerScreen::screen_started() {
    co_await receiver_.stop();
    ++announced_;
    start_receiver_if_due();
}

asio::awaitable<void> ViewerScreen::stream_arrived(net::RecvStream stream) {
    ++arrived_;
    if (arrived_ < announced_) {
        co_return;  // a later announcement replaced this one: let go of it unread
    }
    if (early_.size() == max_early_streams) {
        early_.pop_front();
    }
    early_.emplace_back(arrived_, std::move(stream));
    start_receiver_if_due();
}

void ViewerScreen::start_receiver_if_due() {
    // Streams of earlier announcements are let go (dropping one asks the host to stop it).
    while (!early_.empty() && early_.front().first < announced_) {
        early_.pop_front();
    }
    if (early_.empty() || early_.front().first != announced_) {
        return;
    }
    net::RecvStream stream = std::move(early_.front().second);
    early_.pop_front();
    receiver_.start(strand_, receive_screen(std::move(stream), decoding_, events_));
}

asio::awaitable<void> ViewerScreen::screen_stopped() {
    co_await receiver_.stop();
    // After the receiver, so that no tile of the stopped share follows the update.
    SessionEvent stopped = event::ScreenStopped{};
    asio::error_code ec;
    co_await events_->async_send(asio::error_code{}, std::move(stopped),
                                 asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> ViewerScreen::stop() {
    co_await receiver_.stop();
    early_.clear();
    co_await decoding_.stop();
}

}  // namespace varnik::session
