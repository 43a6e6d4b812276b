#pragma once

// Text conversions of the clipboard back-ends: UTF-16 as the Windows clipboard keeps it, Latin-1
// for the X11 STRING type, UTF-8 everywhere else. Pure functions; malformed input never fails,
// it becomes U+FFFD (or '?' where Latin-1 has no such character).

#include <cstddef>
#include <string>
#include <string_view>

namespace varnik::desktop {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-8 to UTF-16; every byte that does not start a well-formed sequence (overlong forms,
// surrogates, values above U+10FFFF, cut sequences) becomes one U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// The text of a clipboard memory block of `byte_size` bytes holding UTF-16 units in the
// machine's byte order: up to the first NUL unit, and never more than byte_size / 2 units.
std::string clipboard_utf16_to_utf8(const void* data, std::size_t byte_size);

// Latin-1 (ISO 8859-1) bytes to UTF-8.
std::string latin1_to_utf8(std::string_view text);

// UTF-8 to Latin-1; characters above U+00FF (and malformed bytes) become '?'.
std::string utf8_to_latin1(std::string_view text);

// The text with every malformed UTF-8 byte replaced by U+FFFD; well-formed text is unchanged.
std::string valid_utf8(std::string_view text);

}  // namespace varnik::desktop
