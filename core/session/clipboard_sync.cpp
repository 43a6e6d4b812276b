#include "session/clipboard_sync.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "session/permissions.hpp"

namespace varnik::session {
namespace {

std::uint32_t count_characters(std::string_view text) {
    std::uint32_t count = 0;
    for (const char c : text) {
        // Every byte but a UTF-8 continuation byte starts a character.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// The thread that owns the clipboard for the session: every poll period it looks for a local
// change and hands a new text to `send`; between polls it writes the peer's texts.
class ClipboardWorker {
  public:
    using Send = std::function<void(std::string)>;

    // A text already on the clipboard when the session becomes active stays here until the
    // clipboard changes.
    ClipboardWorker(ClipboardAccess access, Send send)
        : access_(std::move(access)),
          send_(std::move(send)),
          last_seen_(access_.sequence_number()),
          thread_([this] { run(); }) {}

    ~ClipboardWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    ClipboardWorker(const ClipboardWorker&) = delete;
    ClipboardWorker& operator=(const ClipboardWorker&) = delete;

    // A text from the peer. Only the newest waiting one matters: the clipboard holds one text.
    void write(std::string text) {
        {
            std::lock_guard lock(mutex_);
            incoming_ = std::move(text);
        }
        changed_.notify_one();
    }

  private:
    void run() {
        std::uint32_t& last_seen = last_seen_;
        auto next_poll = std::chrono::steady_clock::now() + clipboard_poll_period;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait_until(lock, next_poll, [this] { return stopping_ || incoming_; });
            if (stopping_) {
                return;
            }
            if (incoming_) {
                std::string text = std::move(*incoming_);
                incoming_.reset();
                lock.unlock();
                access_.apply_remote(last_seen, text);
                lock.lock();
                continue;
            }
            next_poll += clipboard_poll_period;
            lock.unlock();
            poll(last_seen);
            lock.lock();
            // A poll that took longer than the period does not make the next ones hurry.
            next_poll = std::max(next_poll, std::chrono::steady_clock::now());
        }
    }

    void poll(std::uint32_t& last_seen) {
        const std::uint32_t sequence = access_.sequence_number();
        if (sequence == last_seen) {
            return;
        }
        auto content = access_.read();
        if (content.outcome == desktop::ClipboardRead::Failed) {
            // Busy in another program, or it did not answer in time: try again next time rather
            // than lose the copy.
            return;
        }
        last_seen = sequence;
        if (content.outcome != desktop::ClipboardRead::Text) {
            return;  // an image, say: nothing to share
        }
        if (content.text.size() > max_clipboard_send) {
            spdlog::info("clipboard text too long to share; not sent bytes={}", content.text.size());
            return;
        }
        send_(std::move(content.text));
    }

    ClipboardAccess access_;
    Send send_;
    std::uint32_t last_seen_;  // the worker's own once it runs
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::optional<std::string> incoming_;
    std::thread thread_;  // last: starts once everything above exists
};

class ClipboardSync final : public Feature {
  public:
    ClipboardSync(SessionCore& core, std::uint8_t permissions, ClipboardAccess access)
        : core_(core),
          allowed_(permission::has(permissions, permission::clipboard)),
          access_(std::move(access)) {}

    asio::awaitable<std::expected<void, SessionError>> start() override {
        if (allowed_) {
            worker_.emplace(std::move(access_), [inbox = core_.inbox().channel()](std::string text) {
                // The session loop is the control stream's only writer. A session that has ended
                // has no use for the text.
                inbox->async_send(asio::error_code{},
                                  InboxItem{inbox::Outgoing{msg::Clipboard{std::move(text)}}},
                                  [](asio::error_code) {});
            });
        }
        co_return std::expected<void, SessionError>{};
    }

    asio::awaitable<Claimed> on_message(SessionMessage& message) override {
        auto* clipboard = std::get_if<msg::Clipboard>(&message);
        if (clipboard == nullptr) {
            co_return false;
        }
        if (!worker_) {
            co_return true;  // not allowed: dropped
        }
        std::string text = without_control_characters(clipboard->text);
        const std::uint32_t characters = count_characters(text);
        worker_->write(std::move(text));
        SessionEvent received = event::ClipboardReceived{characters};
        co_await core_.emit(std::move(received));
        co_return true;
    }

    asio::awaitable<void> stop() override {
        worker_.reset();
        co_return;
    }

  private:
    SessionCore& core_;
    const bool allowed_;
    ClipboardAccess access_;
    std::optional<ClipboardWorker> worker_;
};

}  // namespace

std::string without_control_characters(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        // Bytes of multi-byte UTF-8 sequences are all 0x80 or above and never match.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r') {
            kept.push_back(c);
        }
    }
    return kept;
}

std::unique_ptr<Feature> make_clipboard_sync(SessionCore& core, std::uint8_t permissions,
                                             ClipboardAccess access) {
    return std::make_unique<ClipboardSync>(core, permissions, std::move(access));
}

}  // namespace varnik::session
