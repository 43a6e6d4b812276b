// The X11 clipboard against a real X server (Xvfb) started by the test, with xclip as the other
// program on the CLIPBOARD selection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clipboard.hpp"
#include "desktop/linux/clipboard_x11.hpp"
#include "support/scoped_env.hpp"
#include "support/x_server.hpp"

namespace varnik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnik::testing::find_program;
using varnik::testing::read_text;
using varnik::testing::ScopedEnv;
using varnik::testing::TempDir;
using varnik::testing::XServer;

const std::string persian = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xD8\xAF\xD9\x86\xDB\x8C\xD8\xA7";
const std::string emoji = "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

// Waits up to ten seconds for `done` to hold; a bound for something to happen, not a pause.
template <typename Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A text of exactly `size` bytes of well-formed UTF-8 mixing one- to four-byte characters, so
// that transfer chunks cut through multi-byte characters.
std::string big_text(std::size_t size) {
    std::string text;
    text.reserve(size);
    for (std::size_t line = 0; text.size() + 64 < size; ++line) {
        text += std::to_string(line) + " " + persian + " " + emoji + " caf\xC3\xA9\n";
    }
    text.append(size - text.size(), 'x');
    return text;
}

// The threads of this process, from /proc.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

class XvfbClipboard : public ::testing::Test {
  protected:
    void SetUp() override {
        auto xvfb = find_program("Xvfb");
        auto xclip = find_program("xclip");
        if (!xvfb || !xclip) {
            GTEST_SKIP() << "Xvfb or xclip is not installed (./x test installs them)";
        }
        auto started = XServer::start(
            {xvfb->string(), "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset"},
            dir_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        display_.emplace("DISPLAY", server_->display());
    }

    // Runs xclip on the CLIPBOARD selection with `arguments`; its exit status, standard output
    // in `output`. A time limit turns an xclip that waits forever for an answer into a failure.
    int xclip(const std::vector<std::string>& arguments, std::string* output = nullptr) {
        const fs::path out = dir_.path() / "xclip.out";
        const fs::path err = dir_.path() / "xclip.err";
        std::vector<std::string> argv = {"timeout", "20", "xclip", "-selection", "clipboard"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        const int spawned =
            ::posix_spawnp(&pid, "timeout", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start xclip";
            return -1;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (output != nullptr) {
            *output = read_text(out);
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code != 0) {
            ADD_FAILURE() << "xclip exited with " << code << ": " << read_text(err);
        }
        return code;
    }

    // xclip takes the selection with `text` of type `type` and stays in the background.
    void copy_with_xclip(const std::string& text, const std::string& type = "UTF8_STRING") {
        const fs::path file = dir_.path() / "copied";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        xclip({"-t", type, "-i", file.string()});
    }

    // What another program pastes, as `target`.
    std::string paste_with_xclip(const std::string& target = "UTF8_STRING") {
        std::string output;
        xclip({"-t", target, "-o"}, &output);
        return output;
    }

    TempDir dir_;
    std::optional<XServer> server_;
    std::optional<ScopedEnv> display_;
};

// --- one clipboard object -----------------------------------------------------------------------

class XvfbClipboardObject : public XvfbClipboard {
  protected:
    void SetUp() override {
        XvfbClipboard::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            clipboard_.emplace();
        }
    }
    void TearDown() override { clipboard_.reset(); }

    // Copies `text` with xclip and waits until the sequence number moves on from `before`.
    std::uint32_t copy_and_wait(const std::string& text, std::uint32_t before,
                                const std::string& type = "UTF8_STRING") {
        copy_with_xclip(text, type);
        std::uint32_t now = before;
        EXPECT_TRUE(eventually([&] { return (now = clipboard_->sequence_number()) != before; }))
            << "the copy was not seen";
        return now;
    }

    std::optional<X11Clipboard> clipboard_;
};

TEST_F(XvfbClipboardObject, NothingCopiedYetIsNoText) {
    const ClipboardContent content = clipboard_->read();
    EXPECT_EQ(content.outcome, ClipboardRead::NoText);
    EXPECT_EQ(content.text, "");
}

struct TextCase {
    const char* name;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

class CopiedText : public XvfbClipboardObject, public ::testing::WithParamInterface<TextCase> {};

TEST_P(CopiedText, ChangesTheNumberAndIsRead) {
    const std::uint32_t before = clipboard_->sequence_number();
    copy_and_wait(GetParam().text, before);
    const ClipboardContent content = clipboard_->read();
    EXPECT_EQ(content.outcome, ClipboardRead::Text);
    EXPECT_EQ(content.text, GetParam().text);
}

TEST_P(CopiedText, WrittenIsPastedByAnotherProgram) {
    const std::uint32_t before = clipboard_->sequence_number();
    ASSERT_TRUE(clipboard_->write(GetParam().text));
    // Our own write is no change, and we read our own text back.
    EXPECT_EQ(clipboard_->sequence_number(), before);
    EXPECT_EQ(paste_with_xclip(), GetParam().text);
    const ClipboardContent content = clipboard_->read();
    EXPECT_EQ(content.outcome, ClipboardRead::Text);
    EXPECT_EQ(content.text, GetParam().text);
    EXPECT_EQ(clipboard_->sequence_number(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CopiedText,
    ::testing::Values(TextCase{"Ascii", "copied text"},
                      TextCase{"PersianAndEmoji", persian + " " + emoji + "\nline two"},
                      TextCase{"Empty", ""},
                      // 1 MiB: more than one request carries, so our write of it goes out in
                      // INCR chunks.
                      TextCase{"OneMebibyte", big_text(MAX_CLIPBOARD_TEXT)}),
    [](const auto& info) { return info.param.name; });

TEST_F(XvfbClipboardObject, SameTextCopiedTwiceCountsTwice) {
    const std::uint32_t first = copy_and_wait("twice", clipboard_->sequence_number());
    const std::uint32_t second = copy_and_wait("twice", first);
    EXPECT_NE(second, first);
    EXPECT_EQ(clipboard_->read().text, "twice");
}

TEST_F(XvfbClipboardObject, ImageOnlyIsNoText) {
    copy_and_wait("\x89PNG\r\n\x1a\n not really a picture", clipboard_->sequence_number(),
                  "image/png");
    // Someone owns the selection, with a picture only.
    EXPECT_NE(paste_with_xclip("TARGETS").find("image/png"), std::string::npos);
    const ClipboardContent content = clipboard_->read();
    EXPECT_EQ(content.outcome, ClipboardRead::NoText);
    EXPECT_EQ(content.text, "");
}

TEST_F(XvfbClipboardObject, LatinOneOnlyOwnerIsReadAsString) {
    // An owner that offers STRING alone: the text arrives as Latin-1 and is read as UTF-8.
    copy_and_wait("caf\xE9 \xA9", clipboard_->sequence_number(), "STRING");
    const ClipboardContent content = clipboard_->read();
    EXPECT_EQ(content.outcome, ClipboardRead::Text);
    EXPECT_EQ(content.text, "caf\xC3\xA9 \xC2\xA9");
}

TEST_F(XvfbClipboardObject, ServesEveryTextTarget) {
    ASSERT_TRUE(clipboard_->write("caf\xC3\xA9 " + persian));
    const std::string targets = paste_with_xclip("TARGETS");
    for (const char* name : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "TIMESTAMP"}) {
        EXPECT_NE(targets.find(name), std::string::npos) << name << " missing in:\n" << targets;
    }
    EXPECT_EQ(paste_with_xclip("TEXT"), "caf\xC3\xA9 " + persian);
    EXPECT_EQ(paste_with_xclip("text/plain;charset=utf-8"), "caf\xC3\xA9 " + persian);
    // STRING is Latin-1; what Latin-1 lacks becomes '?'.
    EXPECT_EQ(paste_with_xclip("STRING"), "caf\xE9 ???? ????");
}

TEST_F(XvfbClipboardObject, AnotherProgramTakingOverReplacesOurText) {
    ASSERT_TRUE(clipboard_->write("ours"));
    copy_and_wait("theirs", clipboard_->sequence_number());
    EXPECT_EQ(clipboard_->read().text, "theirs");
    EXPECT_EQ(paste_with_xclip(), "theirs");
    // And we can take it back.
    ASSERT_TRUE(clipboard_->write("ours again"));
    EXPECT_EQ(paste_with_xclip(), "ours again");
}

TEST_F(XvfbClipboardObject, LargeTextInChunksBetweenTwoClipboards) {
    // The other clipboard object sends 1 MiB in INCR chunks; ours collects them.
    X11Clipboard other;
    const std::string text = big_text(MAX_CLIPBOARD_TEXT);
    const std::uint32_t before = clipboard_->sequence_number();
    ASSERT_TRUE(other.write(text));
    EXPECT_NE(clipboard_->sequence_number(), before);
    const ClipboardContent content = clipboard_->read();
    EXPECT_EQ(content.outcome, ClipboardRead::Text);
    EXPECT_EQ(content.text.size(), text.size());
    EXPECT_TRUE(content.text == text);
}

TEST_F(XvfbClipboardObject, ServerGoingAwayFailsWithoutCrashing) {
    ASSERT_TRUE(clipboard_->write("soon gone"));
    const std::uint32_t before = clipboard_->sequence_number();
    server_->stop(SIGKILL);
    EXPECT_EQ(clipboard_->read().outcome, ClipboardRead::Failed);
    EXPECT_FALSE(clipboard_->write("nowhere"));
    EXPECT_EQ(clipboard_->sequence_number(), before);
}

TEST_F(XvfbClipboardObject, StoppingEndsTheThread) {
    // This test's own object runs a thread; a second one adds one more until it is destroyed.
    const std::size_t threads = thread_count();
    {
        X11Clipboard other;
        ASSERT_TRUE(other.write("owned while the object lives"));
        EXPECT_EQ(thread_count(), threads + 1);
        EXPECT_EQ(paste_with_xclip(), "owned while the object lives");
    }
    EXPECT_EQ(thread_count(), threads);
    // The selection went with it.
    EXPECT_EQ(clipboard_->read().outcome, ClipboardRead::NoText);
}

// --- the process-wide clipboard operations ------------------------------------------------------

using XvfbProcessClipboard = XvfbClipboard;

TEST_F(XvfbProcessClipboard, RemoteTextIsNotSeenAsALocalChange) {
    std::uint32_t last_seen = clipboard_sequence_number();
    apply_remote_clipboard(last_seen, "from the peer " + persian);
    EXPECT_EQ(paste_with_xclip(), "from the peer " + persian);
    // The next poll sees no change, so the text is not sent back.
    EXPECT_EQ(clipboard_sequence_number(), last_seen);
    EXPECT_EQ(read_clipboard_text(), "from the peer " + persian);

    // A local copy afterwards is a change again.
    copy_with_xclip("local copy");
    EXPECT_TRUE(eventually([&] { return clipboard_sequence_number() != last_seen; }));
    EXPECT_EQ(read_clipboard_text(), "local copy");
}

TEST_F(XvfbProcessClipboard, RemoteTextSizeLimit) {
    std::uint32_t last_seen = clipboard_sequence_number();
    apply_remote_clipboard(last_seen, "kept");
    ASSERT_EQ(paste_with_xclip(), "kept");

    // One byte over the limit: not written, last seen number unchanged.
    copy_with_xclip("local");
    ASSERT_TRUE(eventually([&] { return clipboard_sequence_number() != last_seen; }));
    const std::uint32_t before = last_seen;
    apply_remote_clipboard(last_seen, std::string(MAX_CLIPBOARD_TEXT + 1, 'a'));
    EXPECT_EQ(last_seen, before);
    EXPECT_EQ(paste_with_xclip(), "local");

    // Exactly at the limit: written, and the number caught up with the local copy too.
    const std::string largest = big_text(MAX_CLIPBOARD_TEXT);
    apply_remote_clipboard(last_seen, largest);
    EXPECT_NE(last_seen, before);
    EXPECT_EQ(last_seen, clipboard_sequence_number());
    EXPECT_TRUE(paste_with_xclip() == largest);
}

TEST_F(XvfbProcessClipboard, ImageOnlyGivesNoText) {
    const std::uint32_t start = clipboard_sequence_number();
    copy_with_xclip("\x89PNG\r\n\x1a\n", "image/png");
    ASSERT_TRUE(eventually([&] { return clipboard_sequence_number() != start; }));
    EXPECT_EQ(read_clipboard().outcome, ClipboardRead::NoText);
    EXPECT_EQ(read_clipboard_text(), std::nullopt);
}

// The X server of the exit test, stopped by an exit handler that runs after the clipboard's
// thread was joined.
XServer* server_at_exit = nullptr;

TEST_F(XvfbProcessClipboard, ExitWhileOwningTheSelectionEndsNormally) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this test again up to here, with an X server of its own.
    server_at_exit = &*server_;
    EXPECT_EXIT(
        {
            // Registered before the clipboard starts, so it runs after the clipboard's
            // destructor: the server (which shares this process's output) then goes too.
            std::atexit([] { server_at_exit->stop(SIGTERM); });
            const bool written = write_clipboard_text("owned at exit");
            std::exit(written && read_clipboard_text() == "owned at exit" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- no display ---------------------------------------------------------------------------------

struct NoDisplayCase {
    const char* name;
    const char* display;
};

void PrintTo(const NoDisplayCase& c, std::ostream* out) {
    *out << c.name;
}

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, EverythingFailsQuietly) {
    ScopedEnv display("DISPLAY", GetParam().display);
    X11Clipboard clipboard;
    const std::uint32_t number = clipboard.sequence_number();
    EXPECT_EQ(clipboard.read().outcome, ClipboardRead::Failed);
    EXPECT_FALSE(clipboard.write("text"));
    EXPECT_EQ(clipboard.sequence_number(), number);

    const std::uint32_t process_number = clipboard_sequence_number();
    EXPECT_EQ(read_clipboard().outcome, ClipboardRead::Failed);
    EXPECT_EQ(read_clipboard_text(), std::nullopt);
    EXPECT_FALSE(write_clipboard_text("text"));
    std::uint32_t last_seen = 77;
    apply_remote_clipboard(last_seen, "text");
    EXPECT_EQ(last_seen, 77u);
    EXPECT_EQ(clipboard_sequence_number(), process_number);
}

INSTANTIATE_TEST_SUITE_P(Displays, NoDisplay,
                         ::testing::Values(NoDisplayCase{"Unset", ""},
                                           NoDisplayCase{"NoServer", ":4711"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnik::desktop
