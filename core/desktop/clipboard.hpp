#pragma once

// Plain-text access to the system clipboard, for clipboard sharing between host and viewer.
// Texts are UTF-8 here. The sequence number changes with every change of the clipboard made by
// another program; the session compares it with the last value it has seen to notice a local
// copy, and stores the value after writing a text received from the peer so that this write is
// not sent back.
//
// Windows: the Win32 clipboard (CF_UNICODETEXT, GetClipboardSequenceNumber). Linux: the X11
// CLIPBOARD selection of the display that DISPLAY names, served by one process-wide clipboard
// thread, which keeps a text written here pasteable while the process lives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnik::desktop {

// Longest text, in bytes of UTF-8, that is written to the clipboard or sent to the peer.
inline constexpr std::size_t MAX_CLIPBOARD_TEXT = 1048576;

// What a read of the clipboard found.
enum class ClipboardRead {
    Text,    // the clipboard holds a text (possibly empty)
    NoText,  // the clipboard definitely holds no text: empty, or other formats only
    Failed,  // the clipboard could not be read (busy, no answer in time, no display)
};

struct ClipboardContent {
    ClipboardRead outcome = ClipboardRead::Failed;
    std::string text;  // the text when `outcome` is Text
};

// Reads the clipboard, telling "no text" apart from "could not read": a caller that tracks the
// sequence number should keep its last seen value after a failed read and try again.
ClipboardContent read_clipboard();

// The clipboard's text, or nothing when it holds no text or cannot be read.
std::optional<std::string> read_clipboard_text();

// Puts `text` on the clipboard as its only content; true when the clipboard now holds it.
bool write_clipboard_text(std::string_view text);

// A counter that changes with every clipboard change made by another program.
std::uint32_t clipboard_sequence_number();

// Writes a text received from the peer. When the text is at most MAX_CLIPBOARD_TEXT bytes and
// the write succeeds, `last_seen` becomes the current sequence number, so that the next poll
// does not take the peer's own text for a local change; otherwise nothing changes.
void apply_remote_clipboard(std::uint32_t& last_seen, std::string_view text);

}  // namespace varnik::desktop
