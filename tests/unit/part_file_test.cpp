/*
 * Follows a received file through a real temporary folder: a free name is picked and a part file
 * created for it, bytes are written, and commit moves the result to a final name, while an
 * uncommitted part file disappears with its last owner. The tests place colliding files by hand,
 * drive PartFile, then read the folder back to compare names and contents. The last tests call the
 * building blocks directly: the rename that refuses to replace, exclusive creation and the choice
 * of destination folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "session/files/file_names.hpp"
#include "session/files/native_file.hpp"
#include "session/files/part_file.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"

namespace varnik::session::files {
namespace {

namespace fs = std::filesystem;

// The stream closes on return, so the bytes can be read back by the next call. An empty text still
// creates the file, which NoFreeNameIsAnError depends on.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PartFileTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // folder that was not created.
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }
    const fs::path& folder() const { return temp_.path(); }

    // GoogleTest builds a new fixture for each test, so names taken in one test do not shift the
    // numbers expected in another.
    testing::TempFolder temp_;
};

TEST_F(PartFileTest, ThirdPhotoTakesTheSecondNumber) {
    write_text(folder() / "photo.jpg", "first");
    write_text(folder() / "photo (1).jpg", "second");

    auto part = PartFile::create(folder(), "photo.jpg");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->planned_path(), folder() / "photo (2).jpg");
    EXPECT_EQ(part->part_path(), folder() / "photo (2).jpg.part");
    EXPECT_TRUE(fs::is_regular_file(folder() / "photo (2).jpg.part"));
    ASSERT_TRUE(part->write(as_bytes("third")));

    const auto stored = part->commit();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, folder() / "photo (2).jpg");
    EXPECT_EQ(read_text(*stored), "third");
    EXPECT_EQ(read_text(folder() / "photo.jpg"), "first");
    EXPECT_EQ(read_text(folder() / "photo (1).jpg"), "second");
    // The part name must be gone after commit: the data is moved, not copied.
    EXPECT_FALSE(fs::exists(folder() / "photo (2).jpg.part"));
}

// A candidate is free only if both its final name and its part name are. Here a.txt itself is
// free, but a.txt.part is taken, so number 1 is chosen.
TEST_F(PartFileTest, ExistingPartFileOfAnotherTransferIsNeverOpened) {
    write_text(folder() / "a.txt.part", "someone else's data");
    {
        auto part = PartFile::create(folder(), "a.txt");
        ASSERT_TRUE(part);
        EXPECT_EQ(part->planned_path(), folder() / "a (1).txt");
        ASSERT_TRUE(part->write(as_bytes("mine")));
    }
    // The block above ended without a commit, so cleanup has run: it must remove only the part
    // file this object created.
    EXPECT_EQ(read_text(folder() / "a.txt.part"), "someone else's data");
    EXPECT_FALSE(fs::exists(folder() / "a (1).txt.part"));
}

// Both links dangle, and fs::exists follows links, so it would report these names as free.
// Creating a file through such a link would make its target appear, hence the check on "nowhere".
TEST_F(PartFileTest, LinksCountAsTakenNames) {
    fs::create_symlink(folder() / "nowhere", folder() / "x.txt");
    fs::create_symlink(folder() / "nowhere", folder() / "x (1).txt.part");
    auto part = PartFile::create(folder(), "x.txt");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->planned_path(), folder() / "x (2).txt");
    EXPECT_FALSE(fs::exists(folder() / "nowhere"));
}

TEST_F(PartFileTest, FilePlantedAtTheFinalNameIsNotReplaced) {
    auto part = PartFile::create(folder(), "doc.txt");
    ASSERT_TRUE(part);
    ASSERT_EQ(part->planned_path(), folder() / "doc.txt");
    ASSERT_TRUE(part->write(as_bytes("received")));
    // Appears while the data arrives, and so does the next candidate.
    write_text(folder() / "doc.txt", "planted");
    // With numbers 0 and 1 both taken after creation, commit has to go on to number 2. The planned
    // path is therefore only a forecast; callers must use the path that commit returns.
    write_text(folder() / "doc (1).txt", "planted too");

    const auto stored = part->commit();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, folder() / "doc (2).txt");
    EXPECT_EQ(read_text(folder() / "doc.txt"), "planted");
    EXPECT_EQ(read_text(folder() / "doc (1).txt"), "planted too");
    EXPECT_EQ(read_text(*stored), "received");
    EXPECT_FALSE(fs::exists(part->part_path()));
}

TEST_F(PartFileTest, CommittedFileOutlivesItsOwner) {
    {
        auto part = PartFile::create(folder(), "kept.txt");
        ASSERT_TRUE(part);
        ASSERT_TRUE(part->write(as_bytes("kept")));
        ASSERT_TRUE(part->commit());
        // A second commit has nothing to move.
        EXPECT_EQ(part->commit(), std::unexpected(ErrorCode::FileIo));
    }
    // The owner is destroyed by now, so this shows that its cleanup no longer applies once commit
    // has succeeded.
    EXPECT_EQ(read_text(folder() / "kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(folder() / "kept.txt.part"));
}

TEST_F(PartFileTest, UncommittedPartFileIsDeletedWithItsOwner) {
    fs::path part_path;
    // An optional lets the test choose the moment of destruction with reset().
    std::optional<PartFile> holder;
    {
        auto part = PartFile::create(folder(), "report.pdf");
        ASSERT_TRUE(part);
        part_path = part->part_path();
        ASSERT_TRUE(part->write(as_bytes("half of it")));
        // Moving hands the file on; only the last owner deletes it.
        holder.emplace(std::move(*part));
    }
    // The moved-from object has already been destroyed here; had it still owned the file, the file
    // would be gone.
    EXPECT_TRUE(fs::exists(part_path));
    holder.reset();
    EXPECT_FALSE(fs::exists(part_path));
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(PartFileTest, NoFreeNameIsAnError) {
    for (unsigned n = 0; n < name_candidate_count; ++n) {
        write_text(folder() / name_candidate("full.txt", n), "");
    }
    EXPECT_EQ(PartFile::create(folder(), "full.txt"), std::unexpected(ErrorCode::FileIo));
    EXPECT_FALSE(fs::exists(folder() / "full (1000).txt.part"));
    // A missing folder is an error too and is not created here; creating it is the work of
    // destination_folder.
    EXPECT_EQ(PartFile::create(folder() / "missing", "a.txt"), std::unexpected(ErrorCode::FileIo));
}

TEST_F(PartFileTest, CreatedReadableByOthersWritableByOwnerOnly) {
    auto part = PartFile::create(folder(), "mode.txt");
    ASSERT_TRUE(part);
    struct stat info {};
    ASSERT_EQ(::stat(part->part_path().c_str(), &info), 0);
    // The mask covers all three owner bits, so this demands read and write and also rules out
    // execute.
    EXPECT_EQ(info.st_mode & S_IRWXU, S_IRUSR | S_IWUSR);
    // The read bits of group and others are outside this mask, so a stricter umask does not fail
    // the test.
    EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH | S_IXGRP | S_IXOTH), 0u);
}

TEST_F(PartFileTest, NoReplaceRenameAndExclusiveCreation) {
    write_text(folder() / "from", "from");
    write_text(folder() / "to", "to");
    // A plain POSIX rename would silently replace the target. The refusal must leave both files as
    // they were, so both contents are read back.
    const auto refused = rename_no_replace(folder() / "from", folder() / "to");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::file_exists);
    EXPECT_EQ(read_text(folder() / "from"), "from");
    EXPECT_EQ(read_text(folder() / "to"), "to");

    ASSERT_TRUE(rename_no_replace(folder() / "from", folder() / "free"));
    EXPECT_FALSE(fs::exists(folder() / "from"));
    EXPECT_EQ(read_text(folder() / "free"), "from");

    // Opening with truncation would also fail to be exclusive, but would empty the file; the
    // content check below tells the two apart.
    const auto again = create_exclusive(folder() / "to");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::file_exists);
    EXPECT_EQ(read_text(folder() / "to"), "to");
}

TEST(DestinationFolder, ConfiguredFolderOrDownloads) {
    varnik::testing::TempHome home;
    ASSERT_TRUE(home.ok());
    // None of these three levels exists yet, so the parents have to be created as well.
    const fs::path configured = home.root() / "deep" / "er" / "files";
    EXPECT_EQ(destination_folder(configured), configured);
    EXPECT_TRUE(fs::is_directory(configured));
    EXPECT_EQ(destination_folder(std::nullopt), home.root() / "home" / "Downloads");
    EXPECT_TRUE(fs::is_directory(home.root() / "home" / "Downloads"));

    write_text(home.root() / "plain", "a file, not a folder");
    // The path exists but is no directory, so it must give an error, not a folder that later
    // writes would fail in.
    EXPECT_EQ(destination_folder(home.root() / "plain"), std::unexpected(ErrorCode::FileIo));
}

}  // namespace
}  // namespace varnik::session::files
