/*
 * Builds two helpers on the platform's clipboard calls, one for reading and one for text from the
 * peer.
 */
#include "desktop/clipboard.hpp"

namespace varnik::desktop {

std::optional<std::string> read_clipboard_text() {
    ClipboardContent content = read_clipboard();
    if (content.outcome != ClipboardRead::Text) {
        return std::nullopt;
    }
    return std::move(content.text);
}

void apply_remote_clipboard(std::uint32_t& last_seen, std::string_view text) {
    if (text.size() > MAX_CLIPBOARD_TEXT || !write_clipboard_text(text)) {
        return;
    }
    // Taken after the write, so that it covers any change the write made.
    last_seen = clipboard_sequence_number();
}

}  // namespace varnik::desktop
