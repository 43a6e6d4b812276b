#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/files/file_names.hpp"

namespace varnik::session::files {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct SanitizeCase {
    const char* label;
    std::string offered;
    std::optional<std::string> stored;  // nothing: refused as an invalid name
};

void PrintTo(const SanitizeCase& c, std::ostream* out) {
    *out << c.label;
}

class SanitizeFileName : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeFileName, StoresOrRefuses) {
    const SanitizeCase& c = GetParam();
    EXPECT_EQ(sanitize_file_name(c.offered), c.stored);
}

const std::string beh = "\xD8\xA8";       // U+0628, two bytes
const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes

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
                     "a_b_c_d\xC2\xA0"
                     "e"},
        SanitizeCase{"dots_and_spaces_trimmed", "  report.pdf. ", "report.pdf"},
        SanitizeCase{"leading_dot", ".bashrc", "bashrc"},
        SanitizeCase{"con_with_extension", "con.txt", std::nullopt},
        SanitizeCase{"nul", "NUL", std::nullopt}, SanitizeCase{"aux_lower", "aux", std::nullopt},
        SanitizeCase{"com1_two_extensions", "Com1.tar.gz", std::nullopt},
        SanitizeCase{"lpt9_space_before_dot", "lpt9 .doc", std::nullopt},
        SanitizeCase{"con_trailing_space", "CON ", std::nullopt},
        SanitizeCase{"prn_in_folder", "dir\\PRN.log", std::nullopt},
        SanitizeCase{"console_allowed", "CONSOLE.txt", "CONSOLE.txt"},
        SanitizeCase{"com10_allowed", "COM10", "COM10"},
        SanitizeCase{"com0_allowed", "COM0", "COM0"},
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
        SanitizeCase{"marks_outside_the_ranges_kept",
                     "a\xE2\x80\x8F"
                     "b\xE2\x81\xAA"
                     "c",
                     "a\xE2\x80\x8F"
                     "b\xE2\x81\xAA"
                     "c"},
        SanitizeCase{"invalid_utf8_replaced",
                     "a\xFF"
                     "b\xC0\xAF"
                     "c.txt",
                     "a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD"
                     "c.txt"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SanitizeFileName, LongestResultLeavesRoomForTheLongestCandidate) {
    for (const std::string& offered :
         {repeat("a", 300), repeat(beh, 300), repeat(euro, 300), repeat("\xF0\x9F\x93\x84", 300)}) {
        const auto name = sanitize_file_name(offered);
        ASSERT_TRUE(name);
        EXPECT_LE(name->size(), max_name_bytes);
        EXPECT_LE((name_candidate(*name, 1000) + std::string(part_suffix)).size(), 255u);
        EXPECT_TRUE(offered.starts_with(*name));
        EXPECT_EQ(to_valid_utf8(*name), *name);  // cut on a character boundary
    }
}

struct CandidateCase {
    std::string name;
    unsigned n;
    std::string candidate;
};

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

TEST(ReservedDeviceNames, OnlyTheExactNames) {
    for (const char* name : {"CON", "prn", "Aux", "nUl", "COM1", "com9", "LPT1", "lpt9"}) {
        EXPECT_TRUE(is_reserved_device_name(name)) << name;
    }
    for (const char* name : {"CONS", "COM", "COM0", "COM10", "LPT", "LPT0", "NULL", "", "C0N"}) {
        EXPECT_FALSE(is_reserved_device_name(name)) << name;
    }
}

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
