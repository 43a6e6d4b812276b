/*
 * Tests how the data and download folders follow from environment variables, and how data is
 * sealed with a key file kept in the data folder. Each test works inside a temporary tree with its
 * own working directory, and the variables choose which folder, and so which key, is in use. The
 * folder tests walk a table of variable combinations. The protection tests cover round trips,
 * tampering, the state of the key file and simultaneous first use. Environment, working directory
 * and umask belong to the whole process, so these tests cannot share one process in parallel.
 */
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "desktop/paths.hpp"
#include "desktop/protect.hpp"
#include "support/temp_home.hpp"

namespace varnik::desktop {
namespace {

namespace fs = std::filesystem;

// Unsets the folder variables, gives the test a private temporary tree (and moves the working
// directory into it) for the length of one test, and puts everything back afterwards.
class TempEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on the real
        // home folder.
        ASSERT_TRUE(home_.ok());
        ::unsetenv("HOME");
        root_ = home_.root();
        // Remembered before the change below, since TearDown has no other way to find it.
        saved_cwd_ = fs::current_path();
        fs::create_directories(root_ / "cwd");
        fs::current_path(root_ / "cwd");
    }

    // Runs before home_ is destroyed, so the process has left the temporary tree by then.
    void TearDown() override { fs::current_path(saved_cwd_); }

    // An absent value removes the variable while an empty one sets it to an empty string; the code
    // under test tells the two apart.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    // The key file of the data folder that HOME currently selects.
    fs::path key_file() const { return *data_folder() / "protect.key"; }

    varnik::testing::TempHome home_;
    fs::path root_;

  private:
    fs::path saved_cwd_;
};

// ---- folders ----

struct FolderCase {
    const char* name;
    // Relative to the temporary root; nullptr leaves the variable unset, "" sets it empty.
    const char* appdata;
    const char* xdg_data_home;
    const char* home;
    const char* userprofile;
    // The prefix "cwd:" marks a path that stays relative: "cwd:Varnik" is compared as plain
    // "Varnik".
    std::optional<std::string> expected_data;       // relative to the root (or to cwd if empty)
    std::optional<std::string> expected_downloads;  // relative to the root
    friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

class FolderTest : public TempEnvironment, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderTest, ResolvesAndCreatesFolders) {
    const FolderCase& c = GetParam();
    auto under_root = [&](const char* value) -> std::optional<std::string> {
        if (value == nullptr) {
            return std::nullopt;
        }
        // An empty value is passed on as it is, because joining it to the root would turn it into
        // the path of the root.
        return *value == '\0' ? std::string() : (root_ / value).string();
    };
    set("APPDATA", under_root(c.appdata));
    set("XDG_DATA_HOME", under_root(c.xdg_data_home));
    set("HOME", under_root(c.home));
    set("USERPROFILE", under_root(c.userprofile));

    auto data = data_folder();
    if (c.expected_data) {
        ASSERT_TRUE(data.has_value());
        fs::path expected = c.expected_data->starts_with("cwd:")
                                ? fs::path(c.expected_data->substr(4))
                                : root_ / *c.expected_data;
        EXPECT_EQ(*data, expected);
        // A relative result is looked up in the working directory, which SetUp placed inside the
        // temporary tree.
        EXPECT_TRUE(fs::is_directory(*data));
        EXPECT_EQ(unattended_record_path(), expected / "unattended.bin");
    } else {
        EXPECT_FALSE(data.has_value());
        EXPECT_FALSE(unattended_record_path().has_value());
    }

    auto downloads = downloads_folder();
    if (c.expected_downloads) {
        ASSERT_TRUE(downloads.has_value());
        EXPECT_EQ(*downloads, root_ / *c.expected_downloads);
        EXPECT_TRUE(fs::is_directory(*downloads));
    } else {
        EXPECT_FALSE(downloads.has_value());
    }
}

// The rows fix the precedence. For data, APPDATA beats XDG_DATA_HOME, which beats HOME with
// .local/share below it; USERPROFILE alone gives no data folder. For downloads, USERPROFILE beats
// HOME. The nested a/b/home shows that missing parents are created too.
INSTANTIATE_TEST_SUITE_P(
    Variables, FolderTest,
    ::testing::Values(
        FolderCase{"AllSet", "roaming", "xdg", "home", "profile", "roaming/Varnik",
                   "profile/Downloads"},
        FolderCase{"NoAppData", nullptr, "xdg", "home", nullptr, "xdg/Varnik", "home/Downloads"},
        FolderCase{"HomeOnly", nullptr, nullptr, "a/b/home", nullptr,
                   "a/b/home/.local/share/Varnik", "a/b/home/Downloads"},
        FolderCase{"ProfileOnly", nullptr, nullptr, nullptr, "profile", std::nullopt,
                   "profile/Downloads"},
        FolderCase{"NothingSet", nullptr, nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
        // An empty value is a value: it wins over the later variables and yields a relative path.
        FolderCase{"EmptyAppData", "", "xdg", "home", nullptr, "cwd:Varnik", "home/Downloads"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TempEnvironment, FolderThatCannotBeCreatedIsNoFolder) {
    // An ordinary file cannot have children, so creating any folder beneath it fails, whatever the
    // rights of the user running the test.
    std::ofstream(root_ / "blocker") << "a file where a folder should go";
    set("APPDATA", (root_ / "blocker").string());
    set("HOME", (root_ / "blocker").string());
    EXPECT_FALSE(data_folder().has_value());
    EXPECT_FALSE(unattended_record_path().has_value());
    EXPECT_FALSE(downloads_folder().has_value());
}

TEST_F(TempEnvironment, EnvironmentValuesAreTakenAsTheyAre) {
    EXPECT_FALSE(environment_path("HOME").has_value());
    set("HOME", "");
    ASSERT_TRUE(environment_path("HOME").has_value());
    EXPECT_TRUE(environment_path("HOME")->empty());
    // POSIX paths are bytes; a value that is not UTF-8 must come back unchanged.
    set("HOME", "/tmp/caf\xe9 dir");
    // The byte 0xe9 followed by a space is not valid UTF-8. native() compares the stored bytes
    // without a conversion that could alter or reject them.
    EXPECT_EQ(environment_path("HOME")->native(), "/tmp/caf\xe9 dir");
}

// ---- protection ----

class ProtectTest : public TempEnvironment {
  protected:
    void SetUp() override {
        // The base must run first because it sets root_, which the path below is built from.
        TempEnvironment::SetUp();
        set("HOME", (root_ / "home").string());
    }
};

TEST_F(ProtectTest, RoundTripsAnySize) {
    // Covers empty input and the sizes around 32 bytes as well as a larger one.
    for (std::size_t size : {0u, 1u, 31u, 32u, 4096u}) {
        Bytes plain(size);
        ASSERT_TRUE(crypto::random_bytes(plain));
        auto blob = protect_data(plain);
        ASSERT_TRUE(blob.has_value()) << blob.error().detail;
        auto back = unprotect_data(*blob);
        ASSERT_TRUE(back.has_value()) << back.error().detail;
        EXPECT_EQ(*back, plain) << "size " << size;
    }
}

TEST_F(ProtectTest, BlobHidesThePlaintextAndDiffersEachTime) {
    Bytes plain(64);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<std::uint8_t>('A' + i % 26);
    }
    auto first = protect_data(plain);
    auto second = protect_data(plain);
    ASSERT_TRUE(first && second);
    // Same input and same key, yet different blobs, which takes a fresh nonce for each call.
    EXPECT_NE(*first, *second);
    // No 8-byte run of the input may survive into the blob.
    for (std::size_t i = 0; i + 8 <= plain.size(); ++i) {
        auto window = std::span(plain).subspan(i, 8);
        EXPECT_EQ(std::search(first->begin(), first->end(), window.begin(), window.end()),
                  first->end())
            << "plaintext at offset " << i;
    }
}

TEST_F(ProtectTest, EveryAlteredByteAndEveryTruncationFails) {
    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    auto blob = protect_data(plain);
    ASSERT_TRUE(blob.has_value());
    // Runs over the whole blob, so the leading version byte, the nonce and the tag are covered as
    // well as the encrypted text.
    for (std::size_t i = 0; i < blob->size(); ++i) {
        Bytes altered = *blob;
        altered[i] ^= 0x01;
        EXPECT_FALSE(unprotect_data(altered).has_value()) << "flipped byte " << i;
    }
    // Starts at 0, so an entirely empty blob has to be refused too.
    for (std::size_t size = 0; size < blob->size(); ++size) {
        EXPECT_FALSE(unprotect_data(std::span(*blob).first(size)).has_value())
            << "truncated to " << size;
    }
    Bytes extended = *blob;
    extended.push_back(0);
    EXPECT_FALSE(unprotect_data(extended).has_value());
    // The untouched blob still opens, so the failures above come from the changes and not from a
    // lost key.
    EXPECT_TRUE(unprotect_data(*blob).has_value());
}

TEST_F(ProtectTest, BlobOfAnotherDataFolderFails) {
    const Bytes plain = {1, 2, 3, 4};
    auto blob = protect_data(plain);
    ASSERT_TRUE(blob.has_value());
    set("HOME", (root_ / "other-user").string());
    // HOME now selects another data folder, where the key that sealed the blob is not to be found.
    // Switching back afterwards shows that the first key was left alone.
    EXPECT_FALSE(unprotect_data(*blob).has_value());
    set("HOME", (root_ / "home").string());
    EXPECT_EQ(unprotect_data(*blob), plain);
}

TEST_F(ProtectTest, KeyFileIsPrivateAndCreatedOnFirstUse) {
    // Asking for the path also creates the data folder, here still under the normal umask. Created
    // first under 0277, the folder would lack the owner's write bit.
    EXPECT_FALSE(fs::exists(key_file()));
    // The mode must not depend on the caller's umask, even one that takes the owner's bits.
    mode_t saved = ::umask(0277);
    auto blob = protect_data(Bytes{7});
    ::umask(saved);
    ASSERT_TRUE(blob.has_value());
    struct stat info {};
    ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Under umask 0277 a file created with 0600 ends up as 0400, so this mode is reached only if
    // it is set explicitly. The mask 07777 includes the set-id and sticky bits in the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_size, 32);
    // Nothing but the key is left behind in the folder.
    std::vector<fs::path> entries(fs::directory_iterator(*data_folder()), {});
    EXPECT_EQ(entries, std::vector<fs::path>{key_file()});
}

// The blob is AES-256-GCM under exactly the stored key: decrypting it by hand with the file's
// bytes works, so an existing key file is used as it is and not replaced.
TEST_F(ProtectTest, ExistingKeyFileIsUsed) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    {
        // The folder exists because key_file() goes through data_folder(). O_EXCL makes the test
        // fail if a key is already there, and the mode is the private one that the loader accepts.
        int fd = ::open(key_file().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, key.data(), key.size()), 32);
        ::close(fd);
    }
    const Bytes plain = {'h', 'i'};
    auto blob = protect_data(plain);
    ASSERT_TRUE(blob.has_value());
    // One version byte, a 12-byte nonce, the encrypted text at the length of the input and a
    // 16-byte tag: 1 + 12 + 2 + 16 = 31.
    ASSERT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ((*blob)[0], 1);

    gnutls_datum_t key_datum{key.data(), static_cast<unsigned>(key.size())};
    gnutls_aead_cipher_hd_t cipher = nullptr;
    ASSERT_EQ(gnutls_aead_cipher_init(&cipher, GNUTLS_CIPHER_AES_256_GCM, &key_datum), 0);
    // Authenticated together with the text but not stored in the blob. Changing a single character
    // of it would make existing blobs unreadable.
    const std::string_view label = "varnik protected data v1";
    Bytes out(plain.size());
    std::size_t out_size = out.size();
    // The nonce is at offsets 1 to 12; the encrypted text and its tag follow from 13, here 31 - 13
    // = 18 bytes.
    int rc =
        gnutls_aead_cipher_decrypt(cipher, blob->data() + 1, 12, label.data(), label.size(), 16,
                                   blob->data() + 13, blob->size() - 13, out.data(), &out_size);
    gnutls_aead_cipher_deinit(cipher);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, plain);

    std::ifstream in(key_file(), std::ios::binary);
    std::array<std::uint8_t, 32> stored{};
    in.read(reinterpret_cast<char*>(stored.data()), stored.size());
    EXPECT_EQ(stored, key);
}

struct BadKeyCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*spoil)(const fs::path& key_file);
    friend void PrintTo(const BadKeyCase& c, std::ostream* os) { *os << c.name; }
};

class BadKeyFileTest : public ProtectTest, public ::testing::WithParamInterface<BadKeyCase> {};

TEST_P(BadKeyFileTest, IsRefused) {
    // Sealed while the key file is still good, so that the spoiled file is the only reason for the
    // failures below.
    auto blob = protect_data(Bytes{1, 2, 3});
    ASSERT_TRUE(blob.has_value());
    if (std::string_view(GetParam().name) == "OwnedByAnotherUser" && ::geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    GetParam().spoil(key_file());
    EXPECT_FALSE(unprotect_data(*blob).has_value());
    // Sealing has to fail as well: a quietly made replacement key would leave older blobs
    // unreadable.
    EXPECT_FALSE(protect_data(Bytes{1}).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, BadKeyFileTest,
    ::testing::Values(
        BadKeyCase{"ReadableByGroup", [](const fs::path& f) { ::chmod(f.c_str(), 0640); }},
        BadKeyCase{"ReadableByOthers", [](const fs::path& f) { ::chmod(f.c_str(), 0604); }},
        BadKeyCase{"OwnedByAnotherUser",
                   [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 4321, 4321), 0); }},
        BadKeyCase{"TooLong", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "x"; }},
        BadKeyCase{"TooShort", [](const fs::path& f) { fs::resize_file(f, 31); }},
        BadKeyCase{"SymbolicLink",
                   [](const fs::path& f) {
                       // The link leads to the genuine key with its mode unchanged, so the refusal
                       // can only be due to the link itself.
                       fs::path real = f.parent_path() / "real.key";
                       fs::rename(f, real);
                       fs::create_symlink(real, f);
                   }},
        BadKeyCase{"Directory",
                   [](const fs::path& f) {
                       fs::remove(f);
                       fs::create_directory(f);
                   }}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProtectTest, NoDataFolderMeansNoProtection) {
    set("HOME", std::nullopt);
    EXPECT_FALSE(protect_data(Bytes{1}).has_value());
}

// Several first uses at the same moment must settle on one key: every blob opens afterwards.
TEST_F(ProtectTest, ConcurrentFirstUsesAgreeOnOneKey) {
    constexpr int count = 8;
    // Sized in advance so that each thread writes to an element of its own and no lock is needed.
    std::vector<std::expected<Bytes, ProtectError>> blobs(count);
    std::latch start(count);
    {
        // The threads are joined when this inner scope ends, so the results are complete before
        // they are read below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < count; ++i) {
            // The index is captured by value because the loop variable moves on while the thread
            // runs.
            threads.emplace_back([&, i] {
                // Holds each thread until all eight have arrived, which makes their first uses of
                // the key overlap.
                start.arrive_and_wait();
                blobs[i] = protect_data(Bytes{static_cast<std::uint8_t>(i)});
            });
        }
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(blobs[i].has_value()) << blobs[i].error().detail;
        EXPECT_EQ(unprotect_data(*blobs[i]), Bytes{static_cast<std::uint8_t>(i)});
    }
    std::vector<fs::path> entries(fs::directory_iterator(*data_folder()), {});
    // The threads that lost the race must leave neither a second key nor a temporary file behind.
    EXPECT_EQ(entries, std::vector<fs::path>{key_file()});
}

// 2^32 bytes of address space that is never touched: the length check must come first.
TEST_F(ProtectTest, OversizedInputFailsAtOnce) {
    // 4294967296, one more than the largest length that fits in 32 bits.
    const std::size_t size = std::size_t{1} << 32;
    void* region =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    }
    ByteView huge(static_cast<const std::uint8_t*>(region), size);
    EXPECT_FALSE(protect_data(huge).has_value());
    EXPECT_FALSE(unprotect_data(huge).has_value());
    ::munmap(region, size);
    // Refused before any key was looked for.
    EXPECT_FALSE(fs::exists(root_ / "home" / ".local" / "share" / "Varnik" / "protect.key"));
}

}  // namespace
}  // namespace varnik::desktop
