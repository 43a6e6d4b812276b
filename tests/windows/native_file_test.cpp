// Exclusive creation and no-replace renaming of received files with CreateFileW and MoveFileExW.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "session/files/native_file.hpp"

namespace varnik::session::files {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk, so comparisons are byte for byte. A file that
// cannot be opened gives an empty string, just as an empty file does, so the tests compare with
// non-empty text.
std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class NativeFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
        // The process id in the name keeps two runs at the same time out of each other's folder.
        folder_ = fs::path(temp) / (L"varnik-files-" + std::to_wstring(GetCurrentProcessId()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

TEST_F(NativeFiles, CreatesOnlyWhereNothingIs) {
    const fs::path part = folder_ / L"\u06af\u0632\u0627\u0631\u0634.pdf.part";
    auto file = create_exclusive(part);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    const std::string data = "received bytes";
    ASSERT_TRUE(
        file->write_all(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))
            .has_value());
    file->flush();
    // Closed before content_of opens the same path, so the read does not depend on how this handle
    // shares the file.
    file->close();
    EXPECT_FALSE(file->is_open());
    EXPECT_EQ(content_of(part), data);

    const auto again = create_exclusive(part);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::file_exists);
    // Creation that truncated the file before failing would show here as empty content.
    EXPECT_EQ(content_of(part), data);
}

TEST_F(NativeFiles, RenamesOnlyToAFreeName) {
    const fs::path from = folder_ / L"a.part";
    const fs::path taken = folder_ / L"taken.txt";
    const fs::path free = folder_ / L"free.txt";
    // The temporary stream is destroyed at the end of the statement, so the bytes are written and
    // the file is closed before the rename.
    std::ofstream(from, std::ios::binary) << "new";
    std::ofstream(taken, std::ios::binary) << "old";

    const auto refused = rename_no_replace(from, taken);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::errc::file_exists);
    EXPECT_EQ(content_of(taken), "old");
    EXPECT_EQ(content_of(from), "new");

    const auto moved = rename_no_replace(from, free);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(content_of(free), "new");
}

}  // namespace
}  // namespace varnik::session::files
