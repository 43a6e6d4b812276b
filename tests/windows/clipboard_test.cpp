// The Win32 clipboard under Wine, which is the X clipboard of Wine's display: texts written here
// are pasted by xclip on the same display and the other way round.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "desktop/clipboard.hpp"
#include "support/unix_helper.hpp"

namespace varnik::desktop {
namespace {

using namespace std::chrono_literals;
namespace testing_support = varnik::windows_testing;

const std::string texts[] = {
    "plain text",
    "",
    "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xd8\xaf\xd9\x86\xdb\x8c\xd8\xa7",  // Persian
    "emoji \xf0\x9f\x98\x80 outside the basic plane",
    "two\r\nlines\twith a tab",
};

TEST(Clipboard, TextsRoundTrip) {
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(write_clipboard_text(text));
        const auto content = read_clipboard();
        EXPECT_EQ(content.outcome, ClipboardRead::Text);
        EXPECT_EQ(content.text, text);
    }
}

TEST(Clipboard, SequenceNumberMovesOnEveryWrite) {
    ASSERT_TRUE(write_clipboard_text("first"));
    const std::uint32_t before = clipboard_sequence_number();
    ASSERT_TRUE(write_clipboard_text("second"));
    const std::uint32_t after = clipboard_sequence_number();
    EXPECT_NE(after, before);

    // A text from the peer leaves the last seen number at the clipboard's, so that the next poll
    // sees no change; a text over the limit is not written and changes nothing.
    std::uint32_t last_seen = 0;
    apply_remote_clipboard(last_seen, "from the peer");
    EXPECT_EQ(last_seen, clipboard_sequence_number());
    EXPECT_EQ(read_clipboard_text(), "from the peer");
    const std::uint32_t kept = last_seen;
    apply_remote_clipboard(last_seen, std::string(MAX_CLIPBOARD_TEXT + 1, 'x'));
    EXPECT_EQ(last_seen, kept);
    EXPECT_EQ(read_clipboard_text(), "from the peer");
}

// Puts raw data of one format on the clipboard, as another program would.
bool put_raw(UINT format, const void* data, std::size_t size) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (memory == nullptr) {
        return false;
    }
    std::memcpy(GlobalLock(memory), data, size);
    GlobalUnlock(memory);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(memory);
        return false;
    }
    EmptyClipboard();
    const bool stored = SetClipboardData(format, memory) != nullptr;
    if (!stored) {
        GlobalFree(memory);
    }
    CloseClipboard();
    return stored;
}

TEST(Clipboard, AnEmbeddedNulEndsTheText) {
    const wchar_t units[] = L"before\0after";
    ASSERT_TRUE(put_raw(CF_UNICODETEXT, units, sizeof units));
    EXPECT_EQ(read_clipboard_text(), "before");
}

TEST(Clipboard, OtherFormatsAloneAreNoText) {
    const UINT format = RegisterClipboardFormatW(L"Varnik test data");
    ASSERT_NE(format, 0u);
    const char bytes[] = "not for us";
    ASSERT_TRUE(put_raw(format, bytes, sizeof bytes));
    const auto content = read_clipboard();
    EXPECT_EQ(content.outcome, ClipboardRead::NoText);
    EXPECT_FALSE(read_clipboard_text().has_value());
}

class ClipboardWithXclip : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto scratch = testing_support::unix_scratch();
        if (!scratch) {
            GTEST_SKIP() << "not started by run_under_wine.sh: no folder shared with Unix programs";
        }
        scratch_ = *scratch;
    }
    testing_support::ScratchFolder scratch_;
};

TEST_F(ClipboardWithXclip, XclipPastesOurText) {
    const std::string text = "copied on Windows \xd9\x85\xd8\xaa\xd9\x86 \xf0\x9f\x98\x80";
    ASSERT_TRUE(write_clipboard_text(text));
    const std::string out = scratch_.unix_path + "/pasted";
    ASSERT_TRUE(testing_support::start_unix_shell(
        "xclip -selection clipboard -o -target UTF8_STRING > '" + out + ".part' 2>'" + out +
        ".log' && mv '" + out + ".part' '" + out + "'"));
    const auto pasted = testing_support::wait_for_file(scratch_.windows / "pasted", 10s);
    ASSERT_TRUE(pasted.has_value()) << "xclip wrote nothing";
    EXPECT_EQ(*pasted, text);
}

TEST_F(ClipboardWithXclip, WeReadTheTextXclipCopies) {
    ASSERT_TRUE(write_clipboard_text("before xclip"));
    const std::uint32_t before = clipboard_sequence_number();
    const std::string text = "copied on X \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85";
    { std::ofstream(scratch_.windows / "copy", std::ios::binary) << text; }
    const std::string in = scratch_.unix_path + "/copy";
    // xclip serves the clipboard until another program takes it. It runs in the foreground
    // (-quiet): a copy that forks into the background does not survive under Wine.
    ASSERT_TRUE(testing_support::start_unix_shell("xclip -quiet -selection clipboard -i '" + in +
                                                  "' >'" + in + ".log' 2>&1"));
    std::optional<std::string> seen;
    testing_support::wait_until(10s, [&] {
        seen = read_clipboard_text();
        return seen == text;
    });
    EXPECT_EQ(seen, text);
    EXPECT_NE(clipboard_sequence_number(), before);
    // Taking the clipboard back ends xclip's ownership (and xclip with it).
    EXPECT_TRUE(write_clipboard_text("after xclip"));
}

}  // namespace
}  // namespace varnik::desktop
