// The host's kept choices: what one run of the app writes, the next one reads.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

#include "features/connection/presentation/host_choices.hpp"

namespace varnik::app {
namespace {

class HostChoicesTest : public ::testing::Test {
  protected:
    // The choices over the settings file of this test, as a fresh start of the app reads them.
    std::unique_ptr<HostChoices> open() const {
        return std::make_unique<HostChoices>(
            std::make_unique<QSettings>(folder.filePath(QStringLiteral("settings.ini")),
                                        QSettings::IniFormat));
    }

    QTemporaryDir folder;
};

TEST_F(HostChoicesTest, SoundIsSharedUntilTheHostChoosesOtherwiseAndTheChoiceIsKept) {
    ASSERT_TRUE(folder.isValid());
    EXPECT_TRUE(open()->shareSound()) << "shared when nothing was chosen yet";

    for (const bool share : {false, true, false}) {
        auto choices = open();
        int changed = 0;
        QObject::connect(choices.get(), &HostChoices::changed, [&changed] { ++changed; });
        choices->setShareSound(share);
        choices->setShareSound(share);  // the same again changes nothing
        EXPECT_EQ(changed, 1) << share;
        EXPECT_EQ(choices->shareSound(), share);
        EXPECT_EQ(open()->shareSound(), share) << "the next start reads what was chosen";
    }
}

// The approval card's grant: control and files until the host approves otherwise, the clipboard
// only once approved; each approval's grant is what the next start offers.
TEST_F(HostChoicesTest, TheLastGrantIsKeptAndTheClipboardIsOffUntilGranted) {
    ASSERT_TRUE(folder.isValid());
    {
        auto fresh = open();
        EXPECT_TRUE(fresh->allowControl());
        EXPECT_FALSE(fresh->shareClipboard());
        EXPECT_TRUE(fresh->allowFiles());
    }
    struct Grant {
        bool control, clipboard, files;
    };
    for (const Grant g : {Grant{false, true, false}, Grant{true, false, true},
                          Grant{false, false, false}, Grant{true, true, true}}) {
        auto choices = open();
        int changed = 0;
        QObject::connect(choices.get(), &HostChoices::changed, [&changed] { ++changed; });
        choices->rememberGrant(g.control, g.clipboard, g.files);
        choices->rememberGrant(g.control, g.clipboard, g.files);  // the same again changes nothing
        EXPECT_EQ(changed, 1);
        auto next = open();
        EXPECT_EQ(next->allowControl(), g.control);
        EXPECT_EQ(next->shareClipboard(), g.clipboard);
        EXPECT_EQ(next->allowFiles(), g.files);
        EXPECT_TRUE(next->shareSound()) << "the grant leaves the sound's choice alone";
    }
}

}  // namespace
}  // namespace varnik::app
