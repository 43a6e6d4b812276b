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

}  // namespace
}  // namespace varnik::app
