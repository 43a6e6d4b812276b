#pragma once

// Turning a file name chosen by the peer into one that is safe to create here, and the list of
// names a received file may take in its destination folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnik::session::files {

// At most this many characters (Unicode scalar values) of an offered name are kept.
inline constexpr std::size_t max_name_chars = 200;
// And at most this many bytes of UTF-8, so that the longest candidate with its part suffix,
// name + " (1000)" + ".part", still fits the 255-byte name limit of common file systems.
inline constexpr std::size_t max_name_bytes = 255 - 7 - 5;

// The suffix of the temporary file a received file is written to.
inline constexpr std::string_view part_suffix = ".part";

// Candidate 0 is the name itself, candidates 1…1000 carry the number in brackets.
inline constexpr unsigned name_candidate_count = 1001;

// The offered name made safe, or nothing when no acceptable name remains: only the text after the
// last slash or backslash; control characters, the characters < > : " | ? * and every invisible
// character (format characters such as the bidirectional marks, overrides and isolates, the
// zero-width space and joiner, the byte order mark; line and paragraph separators; fillers,
// variation selectors, tags) replaced by "_"; the zero-width non-joiner of Persian words kept,
// but only once and between two characters that are not spaces or full stops; each run of
// spaces (Unicode's included) made one ASCII space; leading and trailing full stops and spaces
// removed; cut to `max_name_chars` characters and `max_name_bytes` bytes on a character
// boundary; never a reserved device name (whatever the case and extension). Invalid UTF-8 is
// replaced, never passed on.
std::optional<std::string> sanitize_file_name(std::string_view name);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0–COM9 and LPT0–LPT9, and COM and LPT with a
// superscript one, two or three, compared without regard to ASCII case.
bool is_reserved_device_name(std::string_view stem);

// Candidate `n` for the sanitized name `name`: `name` itself for 0, otherwise the stem (the name
// without its last extension), a space, "(n)" and the extension: "report (1).pdf",
// "archive.tar (2).gz", "notes (3)".
std::string name_candidate(std::string_view name, unsigned n);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Paths from and to UTF-8 text, the same on every platform (wide paths on Windows).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace varnik::session::files
