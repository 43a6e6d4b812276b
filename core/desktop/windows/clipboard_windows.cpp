// The Win32 clipboard: Unicode text only (CF_UNICODETEXT). Every operation opens the clipboard
// without an owner window, does its work and closes it again within the call; nothing waits.

#include <windows.h>

#include <cstring>
#include <string>

#include "desktop/clipboard.hpp"
#include "desktop/clipboard_text.hpp"

namespace varnik::desktop {

ClipboardContent read_clipboard() {
    if (!OpenClipboard(nullptr)) {
        return {ClipboardRead::Failed, {}};
    }
    // No Unicode text at all is a definite answer; a text that cannot be fetched is a failure.
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) {
        CloseClipboard();
        return {ClipboardRead::NoText, {}};
    }
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    if (handle == nullptr) {
        CloseClipboard();
        return {ClipboardRead::Failed, {}};
    }
    const void* data = GlobalLock(handle);
    if (data == nullptr) {
        CloseClipboard();
        return {ClipboardRead::Failed, {}};
    }
    std::string text = clipboard_utf16_to_utf8(data, GlobalSize(handle));
    // Failures of these two calls change nothing for the caller.
    GlobalUnlock(handle);
    CloseClipboard();
    return {ClipboardRead::Text, std::move(text)};
}

bool write_clipboard_text(std::string_view text) {
    std::u16string units = utf8_to_utf16(text);
    units.push_back(u'\0');
    const SIZE_T size = units.size() * sizeof(char16_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (memory == nullptr) {
        return false;
    }
    void* target = GlobalLock(memory);
    if (target == nullptr) {
        GlobalFree(memory);
        return false;
    }
    std::memcpy(target, units.data(), size);
    GlobalUnlock(memory);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(memory);
        return false;
    }
    EmptyClipboard();
    // On success the system owns the memory.
    const bool stored = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    if (!stored) {
        GlobalFree(memory);
    }
    CloseClipboard();
    return stored;
}

std::uint32_t clipboard_sequence_number() {
    return static_cast<std::uint32_t>(GetClipboardSequenceNumber());
}

}  // namespace varnik::desktop
