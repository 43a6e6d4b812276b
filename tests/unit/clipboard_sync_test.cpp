// The clipboard rules of a session, over a scripted clipboard: a local change is read and sent
// once per change (the same text copied twice goes twice), a failed read is tried again instead of
// losing the copy, no text and texts too long for one control frame are not sent, a text from the
// peer is written without coming back, and without the permission nothing is read or written.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "session/clipboard_sync.hpp"
#include "session/permissions.hpp"
#include "support/run_coroutine.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using varnik::testing::run_coroutine;

// A clipboard whose changes and reads the test scripts; used from the feature's thread.
class ScriptedClipboard {
  public:
    // Another program copies: the sequence number moves and reads give `content` (after the
    // given number of failed reads).
    void copy(desktop::ClipboardContent content, int failed_reads = 0) {
        std::lock_guard lock(mutex_);
        ++sequence_;
        content_ = std::move(content);
        failed_reads_ = failed_reads;
    }

    ClipboardAccess access() {
        ClipboardAccess a;
        a.sequence_number = [this] {
            std::lock_guard lock(mutex_);
            ++calls_;
            return sequence_;
        };
        a.read = [this] {
            std::lock_guard lock(mutex_);
            ++calls_;
            if (failed_reads_ > 0) {
                --failed_reads_;
                return desktop::ClipboardContent{};
            }
            return content_;
        };
        a.apply_remote = [this](std::uint32_t& last_seen, std::string_view text) {
            std::lock_guard lock(mutex_);
            ++calls_;
            written_.emplace_back(text);
            // Our own write changes the clipboard too.
            ++sequence_;
            content_ = {desktop::ClipboardRead::Text, std::string(text)};
            last_seen = sequence_;
        };
        return a;
    }

    std::vector<std::string> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::uint32_t sequence_ = 7;
    desktop::ClipboardContent content_{desktop::ClipboardRead::Text, "there before"};
    int failed_reads_ = 0;
    std::vector<std::string> written_;
    int calls_ = 0;
};

// One clipboard feature on a session core without network; what it asks the session to send is
// read from the inbox.
class SyncBed {
  public:
    explicit SyncBed(std::uint8_t permissions)
        : strand_(asio::make_strand(io_)),
          commands_(std::make_shared<CommandChannel>(strand_, command_queue_capacity)),
          events_(std::make_shared<EventChannel>(strand_, 64)),
          core_(strand_, SessionConfig{}, commands_, events_),
          feature_(make_clipboard_sync(core_, permissions, clipboard_.access())) {
        run_coroutine(io_, [&]() -> asio::awaitable<void> { (void)co_await feature_->start(); });
    }
    ~SyncBed() {
        run_coroutine(io_, [&]() -> asio::awaitable<void> { co_await feature_->stop(); });
    }

    // The texts the feature asked to send within `wait`.
    std::vector<std::string> sent(std::chrono::milliseconds wait) {
        std::vector<std::string> texts;
        run_coroutine(io_, [&]() -> asio::awaitable<void> {
            const auto deadline = std::chrono::steady_clock::now() + wait;
            while (auto item = co_await core_.inbox().next(deadline)) {
                auto* outgoing = std::get_if<inbox::Outgoing>(&*item);
                auto* clipboard =
                    outgoing ? std::get_if<msg::Clipboard>(&outgoing->message) : nullptr;
                texts.push_back(clipboard ? clipboard->text : "<another item>");
            }
        });
        return texts;
    }

    // Hands the feature a Clipboard message from the peer; whether it took it.
    bool receive(std::string text) {
        bool claimed = false;
        run_coroutine(io_, [&]() -> asio::awaitable<void> {
            SessionMessage message = msg::Clipboard{std::move(text)};
            auto taken = co_await feature_->on_message(message);
            claimed = taken && *taken;
        });
        return claimed;
    }

    // The characters of every ClipboardReceived update so far.
    std::vector<std::uint32_t> received_updates() {
        std::vector<std::uint32_t> out;
        SessionEvent event;
        while (events_->try_receive([&](asio::error_code, SessionEvent e) { event = std::move(e); })) {
            if (auto* r = std::get_if<event::ClipboardReceived>(&event)) {
                out.push_back(r->characters);
            }
        }
        return out;
    }

    ScriptedClipboard clipboard_;

  private:
    asio::io_context io_;
    asio::any_io_executor strand_;
    std::shared_ptr<CommandChannel> commands_;
    std::shared_ptr<EventChannel> events_;
    SessionCore core_;
    std::unique_ptr<Feature> feature_;
};

constexpr auto kPoll = clipboard_poll_period;
const desktop::ClipboardContent kNoText{desktop::ClipboardRead::NoText, {}};

desktop::ClipboardContent text(std::string t) {
    return {desktop::ClipboardRead::Text, std::move(t)};
}

TEST(ClipboardSync, EachLocalChangeIsSentOnce) {
    SyncBed bed(permission::all);
    // What was on the clipboard before the session stays here.
    EXPECT_EQ(bed.sent(3 * kPoll), std::vector<std::string>{});

    bed.clipboard_.copy(text("first"));
    EXPECT_EQ(bed.sent(3 * kPoll), std::vector<std::string>{"first"});
    // The same text copied again is a change of its own.
    bed.clipboard_.copy(text("first"));
    EXPECT_EQ(bed.sent(3 * kPoll), std::vector<std::string>{"first"});
    // Empty text is text too.
    bed.clipboard_.copy(text(""));
    EXPECT_EQ(bed.sent(3 * kPoll), std::vector<std::string>{""});
}

TEST(ClipboardSync, WhatIsNotSentAndWhatIsTriedAgain) {
    struct Case {
        const char* name;
        desktop::ClipboardContent content;
        int failed_reads;
        std::vector<std::string> sent;
    };
    const std::string longest(max_clipboard_send, 'x');
    const Case cases[] = {
        {"an image only", kNoText, 0, {}},
        // A clipboard busy in another program is read again on the next tick.
        {"two failed reads, then text", text("busy"), 2, {"busy"}},
        {"the longest text one frame carries", text(longest), 0, {longest}},
        {"one byte more", text(longest + "x"), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncBed bed(permission::all);
        bed.clipboard_.copy(c.content, c.failed_reads);
        EXPECT_EQ(bed.sent(6 * kPoll), c.sent);
    }
}

TEST(ClipboardSync, APeerTextIsWrittenAndNotSentBack) {
    SyncBed bed(permission::view | permission::clipboard);
    EXPECT_TRUE(bed.receive("از میزبان"));
    EXPECT_EQ(bed.sent(3 * kPoll), std::vector<std::string>{});
    EXPECT_EQ(bed.clipboard_.written(), std::vector<std::string>{"از میزبان"});
    EXPECT_EQ(bed.received_updates(), std::vector<std::uint32_t>{9});
    // A local copy afterwards still goes out.
    bed.clipboard_.copy(text("local"));
    EXPECT_EQ(bed.sent(3 * kPoll), std::vector<std::string>{"local"});
}

// What the peer sends may hold controls that a paste into a terminal would act on; only tab,
// line feed and carriage return (Windows lines end with CR LF) reach this clipboard.
TEST(ClipboardSync, APeerTextLosesItsControlCharacters) {
    struct Case {
        const char* name;
        std::string from_peer;
        std::string written;
        std::uint32_t characters;
    };
    const Case cases[] = {
        {"plain text", "plain", "plain", 5},
        {"tab, line feed and CR LF stay", "a\tb\nc\r\nd", "a\tb\nc\r\nd", 8},
        {"an escape sequence loses its escape", "\x1b[2J\x1b]0;t\x07ls", "[2J]0;tls", 9},
        {"NUL, backspace, vertical tab, form feed", std::string("x\0y\b\v\fz", 7), "xyz", 3},
        {"every other C0 control", "\x01\x02\x03\x04\x05\x06\x0e\x0f\x10\x11\x12\x13\x14"
                                   "\x15\x16\x17\x18\x19\x1a\x1c\x1d\x1e\x1f!", "!", 1},
        {"space, DEL and non-ASCII text are not C0", " \x7f\u06a9\u00e9", " \x7f\u06a9\u00e9", 4},
        {"only controls", "\x1b\x1b", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncBed bed(permission::view | permission::clipboard);
        EXPECT_TRUE(bed.receive(c.from_peer));
        // The worker writes on its own thread; a poll period later it has.
        (void)bed.sent(2 * kPoll);
        EXPECT_EQ(bed.clipboard_.written(), std::vector<std::string>{c.written});
        EXPECT_EQ(bed.received_updates(), std::vector<std::uint32_t>{c.characters});
    }
}

TEST(ClipboardSync, WithoutThePermissionNothingIsReadOrWritten) {
    SyncBed bed(permission::view | permission::control | permission::files);
    bed.clipboard_.copy(text("secret"));
    EXPECT_EQ(bed.sent(3 * kPoll), std::vector<std::string>{});
    // The peer's text is taken off the wire and dropped.
    EXPECT_TRUE(bed.receive("pushed"));
    EXPECT_EQ(bed.clipboard_.calls(), 0);
    EXPECT_TRUE(bed.clipboard_.written().empty());
    EXPECT_TRUE(bed.received_updates().empty());
}

}  // namespace
}  // namespace varnik::session
