#include "session/unattended.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "common/file_io.hpp"
#include "identity/identity.hpp"
#include "desktop/paths.hpp"
#include "desktop/protect.hpp"
#include "support/temp_home.hpp"

namespace varnik::session {
namespace {

namespace fs = std::filesystem;

class UnattendedTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(home_.ok()); }

    UnattendedStore store() const { return UnattendedStore::default_store(); }

    testing::TempHome home_;
};

TEST_F(UnattendedTest, DefaultStoreLivesInTheDataFolder) {
    EXPECT_EQ(store().location, home_.data_folder() / "unattended.bin");
}

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

// The secret-holding files are owner-only whatever the umask allows, whether they are new or
// replace a file that was readable by others.
TEST_F(UnattendedTest, ProtectedFilesAreOwnerOnly) {
    const ScopedUmask permissive(0);
    struct Case {
        const char* name;
        fs::path path;
        std::function<bool()> write;
    };
    const Case cases[] = {
        {"unattended.bin", home_.data_folder() / "unattended.bin",
         [&] { return set_password(store(), "correct horse").has_value(); }},
        {"identity-host.bin", home_.data_folder() / identity::identity_file_name(identity::Role::Host),
         [] { return identity::load_or_create_identity(identity::Role::Host, true).has_value(); }},
        {"replace_file", home_.root() / "plain.bin",
         [&] { return replace_file(home_.root() / "plain.bin", Bytes{1, 2, 3}); }},
    };
    for (const auto& c : cases) {
        for (bool existing : {false, true}) {
            fs::create_directories(c.path.parent_path());
            if (existing) {
                // Left readable by everybody, and not loadable, so that it is replaced.
                ASSERT_TRUE(replace_file(c.path, Bytes{0}));
                fs::permissions(c.path, fs::perms(0666));
            } else {
                fs::remove(c.path);
            }
            ASSERT_TRUE(c.write()) << c.name;
            struct stat info {};
            ASSERT_EQ(::stat(c.path.c_str(), &info), 0) << c.name;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << c.name << (existing ? " replaced" : " new");
            EXPECT_NE(read_whole_file(c.path), std::optional<Bytes>(Bytes{0})) << c.name;
        }
    }
}

TEST_F(UnattendedTest, PasswordLengthCountsCharactersNotBytes) {
    struct Case {
        const char* password;
        bool accepted;
    };
    const Case cases[] = {
        {"", false},
        {"1234567", false},
        {"12345678", true},
        {"رمز۱۲۳۴", false},  // 7 characters, 13 bytes
        {"رمز۱۲۳۴۵", true},  // 8 characters, 15 bytes
        {"ab\xF0\x9F\x94\x91"
         "cdef",
         false},  // 7 characters with a 4-byte one
        {"ab\xF0\x9F\x94\x91"
         "cdefg",
         true},
    };
    for (const auto& c : cases) {
        auto outcome = set_password(store(), c.password);
        EXPECT_EQ(outcome.has_value(), c.accepted) << c.password;
        if (!c.accepted) {
            EXPECT_EQ(outcome.error(), PasswordError::TooShort) << c.password;
        }
    }
}

TEST_F(UnattendedTest, SetStoresAProtectedRecordAndClearRemovesIt) {
    EXPECT_FALSE(is_enabled(store()));
    ASSERT_TRUE(set_password(store(), "correct horse").has_value());
    EXPECT_TRUE(is_enabled(store()));

    auto blob = read_whole_file(*store().location);
    ASSERT_TRUE(blob.has_value());
    auto record = desktop::unprotect_data(*blob);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->size(), 48u);
    std::string_view password = "correct horse";
    EXPECT_EQ(std::search(blob->begin(), blob->end(), password.begin(), password.end()),
              blob->end());

    // A new password replaces the record with a fresh salt.
    ASSERT_TRUE(set_password(store(), "correct horse").has_value());
    auto second = desktop::unprotect_data(*read_whole_file(*store().location));
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(Bytes(record->begin(), record->begin() + 16),
              Bytes(second->begin(), second->begin() + 16));

    ASSERT_TRUE(clear_password(store()).has_value());
    EXPECT_FALSE(is_enabled(store()));
    EXPECT_FALSE(fs::exists(*store().location));
    // Clearing when nothing is stored succeeds too.
    EXPECT_TRUE(clear_password(store()).has_value());
}

TEST_F(UnattendedTest, RecordOfTheWrongSizeOrUnprotectableIsNotEnabled) {
    fs::create_directories(home_.data_folder());
    for (std::size_t size : {0u, 47u, 49u, 96u}) {
        auto blob = desktop::protect_data(Bytes(size, 0x5a));
        ASSERT_TRUE(blob.has_value());
        ASSERT_TRUE(replace_file(*store().location, *blob));
        EXPECT_FALSE(is_enabled(store())) << size;
    }
    // 48 bytes that were never protected.
    ASSERT_TRUE(replace_file(*store().location, Bytes(48, 0x5a)));
    EXPECT_FALSE(is_enabled(store()));
}

TEST_F(UnattendedTest, WithoutLocationNothingCanBeStored) {
    UnattendedStore nowhere{std::nullopt};
    EXPECT_EQ(set_password(nowhere, "short").error(), PasswordError::TooShort);  // checked first
    EXPECT_EQ(set_password(nowhere, "long enough").error(), PasswordError::StorageFailed);
    EXPECT_TRUE(clear_password(nowhere).has_value());
    EXPECT_FALSE(is_enabled(nowhere));
}

TEST_F(UnattendedTest, StorageFailuresAreReported) {
    // The record's place is taken by a folder with content: it can be neither replaced nor removed.
    fs::create_directories(*store().location / "blocker");
    EXPECT_EQ(set_password(store(), "long enough").error(), PasswordError::StorageFailed);
    EXPECT_EQ(clear_password(store()).error(), PasswordError::StorageFailed);
    EXPECT_FALSE(is_enabled(store()));
}

class PasswordGateTest : public UnattendedTest {
  protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        UnattendedTest::SetUp();
        ASSERT_TRUE(set_password(store(), "right password").has_value());
    }

    Verdict check(std::optional<std::string_view> password) {
        return gate_.verify(store(), password, now_);
    }

    PasswordGate gate_;
    Clock::time_point now_ = Clock::now();
};

TEST_F(PasswordGateTest, AsksWithoutPasswordOrRecord) {
    EXPECT_EQ(check(std::nullopt), Verdict::Ask);
    EXPECT_EQ(check("right password"), Verdict::Accept);
    EXPECT_EQ(check("wrong password"), Verdict::Refuse);
    ASSERT_TRUE(clear_password(store()).has_value());
    EXPECT_EQ(check("right password"), Verdict::Ask);  // a viewer is never refused without a record
}

TEST_F(PasswordGateTest, RecordOfTheWrongSizeMeansAsk) {
    auto blob = desktop::protect_data(Bytes(47, 1));
    ASSERT_TRUE(blob.has_value());
    ASSERT_TRUE(replace_file(*store().location, *blob));
    EXPECT_EQ(check("right password"), Verdict::Ask);
}

TEST_F(PasswordGateTest, FiveFailuresLockForSixtySeconds) {
    for (unsigned i = 0; i < lockout_failures; ++i) {
        EXPECT_EQ(check("wrong password"), Verdict::Refuse) << i;
    }
    // Locked: even the right password is refused, without being looked at.
    EXPECT_EQ(check("right password"), Verdict::Refuse);
    now_ += lockout_duration - std::chrono::milliseconds(1);
    EXPECT_EQ(check("right password"), Verdict::Refuse);
    now_ += std::chrono::milliseconds(1);
    EXPECT_EQ(check("right password"), Verdict::Accept);
    // The lock-out and the count are gone: four more failures do not lock.
    for (unsigned i = 0; i + 1 < lockout_failures; ++i) {
        EXPECT_EQ(check("wrong password"), Verdict::Refuse);
    }
    EXPECT_EQ(check("right password"), Verdict::Accept);
}

TEST_F(PasswordGateTest, SuccessResetsTheCount) {
    for (unsigned i = 0; i + 1 < lockout_failures; ++i) {
        EXPECT_EQ(check("wrong password"), Verdict::Refuse);
    }
    EXPECT_EQ(check("right password"), Verdict::Accept);
    for (unsigned i = 0; i + 1 < lockout_failures; ++i) {
        EXPECT_EQ(check("wrong password"), Verdict::Refuse);
    }
    // Had the count not been reset, this would be the ninth failure in a row and locked.
    EXPECT_EQ(check("right password"), Verdict::Accept);
}

TEST(PasswordHash, MatchesTheReferenceArgon2idParameters) {
    // Computed with the argon2 command-line tool:
    //   echo -n "correct horse" | argon2 0123456789abcdef -id -t 2 -k 19456 -p 1 -l 32 -r
    std::string_view salt_text = "0123456789abcdef";
    std::array<std::uint8_t, 16> salt{};
    std::copy(salt_text.begin(), salt_text.end(), salt.begin());
    auto hash = hash_password("correct horse", salt);
    ASSERT_TRUE(hash.has_value());
    std::string hex;
    for (auto byte : *hash) {
        constexpr char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    EXPECT_EQ(hex, "ae4d8c8b713876044c8347c76986a9b5655944aaacfffe9bea4dff9e7b6a1899");
}

TEST(PasswordCodes, MapToTheirTexts) {
    EXPECT_EQ(to_code(PasswordError::TooShort), "PASSWORD_TOO_SHORT");
    EXPECT_EQ(to_code(PasswordError::StorageFailed), "PASSWORD_STORAGE_FAILED");
}

}  // namespace
}  // namespace varnik::session
