// File names offered by the peer. A name that survives sanitising must be one path component of
// valid UTF-8 within the length limits, free of the characters that are replaced (invisible ones
// included), of runs of spaces, of a misplaced zero-width non-joiner and of a reserved device
// name, stable when sanitised again, and leave room for every numbered candidate with its part
// suffix.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "session/files/file_names.hpp"

using namespace varnik::session::files;

namespace {

std::size_t char_count(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view offered(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(to_valid_utf8(to_valid_utf8(offered)) == to_valid_utf8(offered));
    const auto name = sanitize_file_name(offered);
    if (!name) {
        return 0;
    }
    FUZZ_CHECK(!name->empty());
    FUZZ_CHECK(to_valid_utf8(*name) == *name);
    FUZZ_CHECK(name->size() <= max_name_bytes);
    FUZZ_CHECK(char_count(*name) <= max_name_chars);
    for (unsigned char c : *name) {
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        FUZZ_CHECK(std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) ==
                   std::string_view::npos);
    }
    FUZZ_CHECK(name->front() != '.' && name->front() != ' ');
    FUZZ_CHECK(name->back() != '.' && name->back() != ' ');
    for (const char* invisible : {"\u202E", "\u2028", "\u200B", "\u200D", "\u200E", "\u200F",
                                  "\u061C", "\uFEFF", "\u00AD", "\u2066", "\u00A0", "\u3000"}) {
        FUZZ_CHECK(name->find(invisible) == std::string::npos);
    }
    FUZZ_CHECK(name->find("  ") == std::string::npos);
    const std::string_view non_joiner = "\u200C";
    FUZZ_CHECK(!name->starts_with(non_joiner) && !name->ends_with(non_joiner));
    for (const char* beside : {"\u200C\u200C", " \u200C", "\u200C ", ".\u200C", "\u200C."}) {
        FUZZ_CHECK(name->find(beside) == std::string::npos);
    }
    std::string_view stem = std::string_view(*name).substr(0, name->find('.'));
    while (stem.ends_with(' ')) {
        stem.remove_suffix(1);
    }
    FUZZ_CHECK(!is_reserved_device_name(stem));
    FUZZ_CHECK(sanitize_file_name(*name) == name);
    FUZZ_CHECK(name_candidate(*name, name_candidate_count - 1).size() + part_suffix.size() <= 255);
    const auto path = path_from_utf8(*name);
    FUZZ_CHECK(!path.has_parent_path() && path.filename() == path);
    FUZZ_CHECK(path_to_utf8(path) == *name);
    return 0;
}
