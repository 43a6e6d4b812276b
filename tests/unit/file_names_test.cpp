/*
 * Pins down how a file name offered by the other side becomes a name that can be stored, or is
 * refused. A table of offered and expected names runs through sanitize_file_name, and separate
 * tests cover the length limits, the numbered names tried when one is taken, the reserved device
 * names and the repair of broken UTF-8. The pieces depend on each other: the length limit must
 * leave room for the number and the part suffix, and the device check must still work on names
 * with extensions or odd spaces.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/files/file_names.hpp"

namespace varnik::session::files {
namespace {

// Counts pieces, not bytes: 150 times a two-byte letter gives 300 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct SanitizeCase {
    const char* label;
    // A std::string and not a C string, so that a case can hold a NUL byte in the middle of the
    // name.
    std::string offered;
    std::optional<std::string> stored;  // nothing: refused as an invalid name
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// SanitizeCase. A failing case then shows its label instead of raw bytes.
void PrintTo(const SanitizeCase& c, std::ostream* out) {
    *out << c.label;
}

class SanitizeFileName : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeFileName, StoresOrRefuses) {
    const SanitizeCase& c = GetParam();
    EXPECT_EQ(sanitize_file_name(c.offered), c.stored);
    if (c.stored) {
        // A stored name must come out unchanged when it is sanitised again. This catches steps in
        // the wrong order, for example a cut to the limit that leaves a dot or space at the end
        // for the next pass to trim.
        EXPECT_EQ(sanitize_file_name(*c.stored), c.stored) << "not stable when sanitised again";
    }
}

// Letters of two and three bytes tell the two length limits apart: 200 characters, which ASCII
// names reach first, and 243 bytes, which these reach first.
const std::string beh = "\xD8\xA8";       // U+0628, two bytes
const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes
// "میخواهم" with the zero-width non-joiner (U+200C) after its first two letters, as Persian
// writes it.
const std::string zwnj = "\xE2\x80\x8C";
const std::string mi = "\xD9\x85\xDB\x8C";
const std::string khaham = "\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85";

// Several literals are split because a hex escape takes in each hex digit that follows: "\x7Fb"
// would be one escape, not a byte and a letter. In cut_then_trimmed the cut after 200 characters
// leaves 199 letters and the dot, and trimming then removes the dot. A device name counts up to
// the first dot with spaces before it ignored, so "Com1.tar.gz" and "lpt9 .doc" are refused while
// "my.con" passes. The labels become test names, so they may hold only ASCII letters, digits and
// underscores and must differ.
INSTANTIATE_TEST_SUITE_P(
    Names, SanitizeFileName,
    ::testing::Values(
        SanitizeCase{"windows_folders", "..\\..\\Windows\\evil.exe", "evil.exe"},
        SanitizeCase{"posix_folders", "/etc/cron.d/job", "job"},
        SanitizeCase{"mixed_separators", "a/b\\c/d.txt", "d.txt"},
        SanitizeCase{"forbidden_characters", "a<b>c?.txt", "a_b_c_.txt"},
        SanitizeCase{"more_forbidden", "x:y\"z|w*.md", "x_y_z_w_.md"},
        SanitizeCase{"c0_controls", std::string("tab\there\nnul") + '\0' + "x", "tab_here_nul_x"},
        SanitizeCase{"delete_and_c1",
                     "a\x7F"
                     "b\xC2\x85"
                     "c\xC2\x9F"
                     "d\xC2\xA0"
                     "e",
                     "a_b_c_d e"},
        SanitizeCase{"dots_and_spaces_trimmed", "  report.pdf. ", "report.pdf"},
        SanitizeCase{"leading_dot", ".bashrc", "bashrc"},
        SanitizeCase{"con_with_extension", "con.txt", std::nullopt},
        SanitizeCase{"nul", "NUL", std::nullopt}, SanitizeCase{"aux_lower", "aux", std::nullopt},
        SanitizeCase{"com1_two_extensions", "Com1.tar.gz", std::nullopt},
        SanitizeCase{"lpt9_space_before_dot", "lpt9 .doc", std::nullopt},
        SanitizeCase{"con_trailing_space", "CON ", std::nullopt},
        SanitizeCase{"prn_in_folder", "dir\\PRN.log", std::nullopt},
        SanitizeCase{"console_allowed", "CONSOLE.txt", "CONSOLE.txt"},
        SanitizeCase{"com10_allowed", "COM10", "COM10"}, SanitizeCase{"com0", "COM0", std::nullopt},
        SanitizeCase{"lpt0_with_extension", "lpt0.txt", std::nullopt},
        SanitizeCase{"com_superscript_one", "COM\xC2\xB9.txt", std::nullopt},
        SanitizeCase{"lpt_superscript_two", "LPT\xC2\xB2", std::nullopt},
        SanitizeCase{"com_superscript_three_lower", "com\xC2\xB3.tar.gz", std::nullopt},
        SanitizeCase{"conin", "CONIN$", std::nullopt},
        SanitizeCase{"conout_with_extension", "CONOUT$.txt", std::nullopt},
        SanitizeCase{"conin_lower_trailing_space", "conin$ .log", std::nullopt},
        SanitizeCase{"device_before_unicode_space", "COM1\xC2\xA0.txt", std::nullopt},
        SanitizeCase{"device_before_non_joiner", "CON" + zwnj + ".txt", std::nullopt},
        SanitizeCase{"com_superscript_four_allowed", "COM\xE2\x81\xB4", "COM\xE2\x81\xB4"},
        SanitizeCase{"conin_without_dollar_allowed", "CONIN.txt", "CONIN.txt"},
        SanitizeCase{"device_name_later", "my.con", "my.con"},
        SanitizeCase{"only_dots", "...", std::nullopt},
        SanitizeCase{"single_space", " ", std::nullopt}, SanitizeCase{"empty", "", std::nullopt},
        SanitizeCase{"trailing_separator", "folder/", std::nullopt},
        SanitizeCase{"three_hundred_letters", repeat("a", 300), repeat("a", 200)},
        SanitizeCase{"cut_then_trimmed", repeat("a", 199) + ".txt", repeat("a", 199)},
        // 150 two-byte letters: the byte limit (243) ends the name after 121 of them.
        SanitizeCase{"long_persian", repeat(beh, 150) + ".pdf", repeat(beh, 121)},
        // 1 + 80 * 3 = 241 bytes; an 81st euro sign would need 244.
        SanitizeCase{"three_byte_boundary", "a" + repeat(euro, 100), "a" + repeat(euro, 80)},
        SanitizeCase{"persian_short_kept", "\xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4.pdf",
                     "\xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4.pdf"},
        SanitizeCase{"right_to_left_override",
                     "invoice\xE2\x80\xAE"
                     "fdp.exe",
                     "invoice_fdp.exe"},
        SanitizeCase{"embeddings_and_isolates",
                     "a\xE2\x80\xAA"
                     "b\xE2\x80\xAD"
                     "c\xE2\x81\xA6"
                     "d\xE2\x81\xA9"
                     "e",
                     "a_b_c_d_e"},
        // U+2028, U+200E, U+200F, U+061C, U+200B, U+FEFF, U+00AD, U+2060, U+180E, U+2029,
        // U+206A, U+200D.
        SanitizeCase{"format_characters_and_separators",
                     "a\xE2\x80\xA8"
                     "b\xE2\x80\x8E"
                     "c\xE2\x80\x8F"
                     "d\xD8\x9C"
                     "e\xE2\x80\x8B"
                     "f\xEF\xBB\xBF"
                     "g\xC2\xAD"
                     "h\xE2\x81\xA0"
                     "i\xE1\xA0\x8E"
                     "j\xE2\x80\xA9"
                     "k\xE2\x81\xAA"
                     "l\xE2\x80\x8D"
                     "m.txt",
                     "a_b_c_d_e_f_g_h_i_j_k_l_m.txt"},
        SanitizeCase{"byte_order_mark_in_front", "\xEF\xBB\xBFreport.pdf", "_report.pdf"},
        SanitizeCase{"mark_hiding_the_extension", "photo\xE2\x80\x8F.exe", "photo_.exe"},
        // U+3164 and U+115F (fillers), U+FE0F (variation selector), U+E0041 (tag), U+034F.
        SanitizeCase{"other_invisible_characters",
                     "a\xE3\x85\xA4"
                     "b\xE1\x85\x9F"
                     "c\xEF\xB8\x8F"
                     "d\xF3\xA0\x81\x81"
                     "e\xCD\x8F"
                     "f",
                     "a_b_c_d_e_f"},
        SanitizeCase{"spaces_before_the_real_extension", "name.pdf" + repeat(" ", 74) + ".exe",
                     "name.pdf .exe"},
        // U+00A0, U+2003, U+3000, U+202F, U+205F, U+1680 among ASCII spaces.
        SanitizeCase{"unicode_spaces_collapse",
                     "a\xC2\xA0\xE2\x80\x83\xE3\x80\x80"
                     "b  \xE2\x80\xAF"
                     "c\xE2\x81\x9F\xE1\x9A\x80 d.txt",
                     "a b c d.txt"},
        SanitizeCase{"unicode_spaces_trimmed", "\xE3\x80\x80report\xC2\xA0.pdf\xE2\x80\x83",
                     "report .pdf"},
        SanitizeCase{"persian_non_joiner_kept", mi + zwnj + khaham + ".pdf",
                     mi + zwnj + khaham + ".pdf"},
        SanitizeCase{"non_joiner_doubled", mi + zwnj + zwnj + zwnj + khaham, mi + zwnj + khaham},
        SanitizeCase{"non_joiner_at_the_ends", zwnj + mi + zwnj + ".pdf" + zwnj, mi + ".pdf"},
        SanitizeCase{"non_joiner_beside_spaces", "a " + zwnj + " b" + zwnj + " c", "a b c"},
        SanitizeCase{"non_joiner_alone", zwnj + zwnj, std::nullopt},
        SanitizeCase{"cut_at_a_non_joiner", repeat("a", 199) + zwnj + "b", repeat("a", 199)},
        SanitizeCase{"invalid_utf8_replaced",
                     "a\xFF"
                     "b\xC0\xAF"
                     "c.txt",
                     "a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD"
                     "c.txt"}),
    [](const auto& info) { return std::string(info.param.label); });

// The table above registers as Names/SanitizeFileName, so this plain test can use the same suite
// name without mixing two fixture classes.
TEST(SanitizeFileName, LongestResultLeavesRoomForTheLongestCandidate) {
    for (const std::string& offered :
         {repeat("a", 300), repeat(beh, 300), repeat(euro, 300), repeat("\xF0\x9F\x93\x84", 300)}) {
        const auto name = sanitize_file_name(offered);
        ASSERT_TRUE(name);
        EXPECT_LE(name->size(), max_name_bytes);
        // The limits add up exactly: 243 bytes of name, 7 for " (1000)" and 5 for ".part" make
        // 255, the longest file name common file systems accept. The euro signs reach it fully, as
        // 81 * 3 = 243, while the four-byte characters stop at 60 * 4 = 240.
        EXPECT_LE((name_candidate(*name, 1000) + std::string(part_suffix)).size(), 255u);
        // These names hold nothing to replace or trim, so shortening may only drop characters from
        // the end.
        EXPECT_TRUE(offered.starts_with(*name));
        EXPECT_EQ(to_valid_utf8(*name), *name);  // cut on a character boundary
    }
}

struct CandidateCase {
    std::string name;
    unsigned n;
    std::string candidate;
};

// Number 0 stands for the name itself. Only the last dot counts, so "archive.tar.gz" becomes
// "archive.tar (2).gz", and a name without a dot gets the number at its end.
TEST(NameCandidates, NumberGoesBeforeTheLastExtension) {
    const CandidateCase cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report (1).pdf"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {"notes", 3, "notes (3)"},
        {"photo.jpg", 1000, "photo (1000).jpg"},
        {"CONSOLE.txt", 7, "CONSOLE (7).txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_candidate(c.name, c.n), c.candidate) << c.name << " " << c.n;
    }
}

// Letter case does not matter, and COM or LPT needs exactly one digit after it. The superscripts
// one, two and three count as digits because Windows treats them so in device names; superscript
// four does not, nor does a digit followed by a superscript.
TEST(ReservedDeviceNames, OnlyTheExactNames) {
    for (const char* name :
         {"CON", "prn", "Aux", "nUl", "COM0", "COM1", "com9", "LPT0", "LPT1", "lpt9", "COM\xC2\xB9",
          "com\xC2\xB2", "LPT\xC2\xB3", "CONIN$", "conout$"}) {
        EXPECT_TRUE(is_reserved_device_name(name)) << name;
    }
    for (const char* name :
         {"CONS", "COM", "COM10", "LPT", "NULL", "", "C0N", "CONIN", "CONOUT", "CONIN$$",
          "COM\xE2\x81\xB4", "COM\xC2\xB9\xC2\xB9", "LPT1\xC2\xB9", "\xC2\xB9"}) {
        EXPECT_FALSE(is_reserved_device_name(name)) << name;
    }
}

// A malformed sequence is replaced by a single U+FFFD, whatever its length. "\xE2\x82" is a euro
// sign without its third byte, "\xED\xA0\x80" would be the surrogate U+D800, and
// "\xF4\x90\x80\x80" would be U+110000, one past the last valid code point.
TEST(Utf8Paths, RoundTripAndRepair) {
    const std::string persian = "\xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4 (1).pdf";
    EXPECT_EQ(path_to_utf8(path_from_utf8(persian)), persian);
    EXPECT_EQ(to_valid_utf8("ok\xE2\x82"), "ok\xEF\xBF\xBD");
    // Surrogates and values above U+10FFFF are not UTF-8.
    EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");
    EXPECT_EQ(to_valid_utf8("\xF4\x90\x80\x80"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace varnik::session::files
