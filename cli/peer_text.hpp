#pragma once

// Text that comes from the other device (its name, chat lines, the reason it gives for ending a
// session) reaches the terminal only through escape_peer_text: a peer must not be able to move
// the cursor, rewrite earlier lines (such as the number the users compare) or start new lines
// of its own.

#include <string>
#include <string_view>

namespace varnik::cli {

// `text` as one line of plain characters: C0 controls, DEL and C1 controls (U+0080–U+009F) and
// the Unicode controls that reorder a line (U+202A–U+202E, U+2066–U+2069) become escapes (\n, \r,
// \t, \xHH, \u202e); a backslash becomes \\ so that an escape cannot be faked; bytes that are not
// UTF-8 become \xHH. Everything else is kept as it is.
std::string escape_peer_text(std::string_view text);

}  // namespace varnik::cli
