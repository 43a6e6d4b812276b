// The texts built from codes and numbers, in English and Persian, through the compiled catalogues.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "core/l10n/localisation.hpp"
#include "core/l10n/messages.hpp"

namespace varnik::app {
namespace {

// The zero-width non-joiner is invisible in an editor, so the Persian texts below mark its place
// with %1 and insert it from here.
const QChar zwnj(0x200C);

// Each TEST_P below runs once per language. The text functions take no language argument, so the
// expected texts hold only after SetUp has switched the language.
class L10nTest : public ::testing::TestWithParam<Language> {
  protected:
    // Runs once, before the first test of the suite. QCoreApplication keeps references to argc and
    // argv, so these are static and outlive this function, as does the application itself.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "l10n_test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
    // A fatal failure here makes GoogleTest skip the test body, so a catalogue that can't be put
    // to use shows as one failure and not as a run of wrong texts.
    void SetUp() override { ASSERT_TRUE(localisation.use(GetParam())); }

    // The expected text of the current language.
    QString pick(const char* en, const QString& fa) const {
        return GetParam() == Language::en ? QString::fromUtf8(en) : fa;
    }

    // GoogleTest builds a new fixture for each test, so no test inherits the language chosen by
    // the one before it.
    Localisation localisation;
};

TEST_P(L10nTest, SessionErrorTextForKnownCodes) {
    struct Case {
        const char* code;
        const char* en;
        QString fa;
    };
    // One arg() call replaces every %1 in a string, so the version message gets both of its
    // non-joiners from a single argument.
    const Case cases[] = {
        {"CONN_CODE_INVALID", "The code is wrong or incomplete.", "کد نادرست یا ناقص است."},
        {"CONN_CODE_EXPIRED", "The code has expired; get a new one.",
         "کد منقضی شده است؛ کد تازه بگیرید."},
        {"CONN_VERSION_INCOMPATIBLE", "The two app versions are not compatible.",
         QString("نسخه%1ی برنامه%1ی دو طرف سازگار نیست.").arg(zwnj)},
        {"CONN_NAT_TRAVERSAL_FAILED",
         "A direct connection is not possible on this network. Use a virtual network (such as "
         "Radmin VPN) or give the answer code to the host.",
         QString("اتصال مستقیم در این شبکه ممکن نیست. از یک شبکه%1ی مجازی (مانند Radmin VPN) "
                 "استفاده کنید یا کد پاسخ را به میزبان بدهید.")
             .arg(zwnj)},
        {"CONN_IDENTITY_MISMATCH",
         "The other side does not match the code; it may have been tampered with.",
         QString("هویت طرف مقابل با کد نمی%1خواند؛ احتمال دستکاری.").arg(zwnj)},
        {"CONN_LOST", "The connection was lost.", "اتصال قطع شد."},
        {"FILE_REJECTED", "The other side declined the file.", "طرف مقابل فایل را نپذیرفت."},
        {"FILE_TRANSFER_FAILED", "The file transfer failed.", "انتقال فایل ناموفق بود."},
        {"INTERNAL_ERROR", "An internal error occurred.", "خطای داخلی رخ داد."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sessionErrorText(QString::fromLatin1(c.code)), pick(c.en, c.fa)) << c.code;
    }
}

TEST_P(L10nTest, CodesWithoutATextShowTheCodeItself) {
    struct Case {
        const char* code;
        const char* en;
        QString fa;
    };
    // Codes match exactly: lower case or a leading space is enough to miss CONN_LOST, and the code
    // is then shown unaltered. An empty code leaves the brackets empty.
    const Case cases[] = {
        {"AUTH_LOCKED_OUT", "Unknown error (AUTH_LOCKED_OUT)", "خطای ناشناخته (AUTH_LOCKED_OUT)"},
        {"", "Unknown error ()", "خطای ناشناخته ()"},
        {"conn_lost", "Unknown error (conn_lost)", "خطای ناشناخته (conn_lost)"},
        {" CONN_LOST", "Unknown error ( CONN_LOST)", "خطای ناشناخته ( CONN_LOST)"},
        {"UNKNOWN", "Unknown error (UNKNOWN)", "خطای ناشناخته (UNKNOWN)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sessionErrorText(QString::fromLatin1(c.code)), pick(c.en, c.fa))
            << "'" << c.code << "'";
    }
}

TEST_P(L10nTest, PasswordMessagesComeBeforeSessionErrors) {
    // The 8 is the minimum length and appears only in this message.
    EXPECT_EQ(passwordErrorText(QStringLiteral("PASSWORD_TOO_SHORT"), 8),
              pick("Use at least 8 characters.", "حداقل 8 نویسه وارد کنید."));
    EXPECT_EQ(passwordErrorText(QStringLiteral("PASSWORD_STORAGE_FAILED"), 8),
              pick("The password could not be saved.", "رمز ذخیره نشد."));
    // Not a password code, so it gets the same text that sessionErrorText gives for it.
    EXPECT_EQ(passwordErrorText(QStringLiteral("CONN_LOST"), 8),
              pick("The connection was lost.", "اتصال قطع شد."));
}

TEST_P(L10nTest, FileSizesUseOneDecimalAndTheLanguagesUnits) {
    struct Case {
        std::int64_t bytes;
        const char* en;
        QString fa;
    };
    // The unit follows the byte count before rounding: 1048575 / 1024 is 1023.999, which stays in
    // KB and prints as 1024.0. GB is the largest unit, so 5 * 1024 GB prints as 5120.0. Plain
    // bytes have no decimal, and Persian keeps the Western digits.
    const Case cases[] = {
        {0, "0 B", "0 بایت"},
        {1023, "1023 B", "1023 بایت"},
        {1024, "1.0 KB", "1.0 کیلوبایت"},
        {1536, "1.5 KB", "1.5 کیلوبایت"},
        {1048575, "1024.0 KB", "1024.0 کیلوبایت"},
        {1048576, "1.0 MB", "1.0 مگابایت"},
        {1073741824, "1.0 GB", "1.0 گیگابایت"},
        {5LL * 1024 * 1024 * 1024 * 1024, "5120.0 GB", "5120.0 گیگابایت"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatFileSize(c.bytes), pick(c.en, c.fa)) << c.bytes;
    }
}

// The language code becomes the suffix of the test's name, so a failure shows which language it
// was in.
INSTANTIATE_TEST_SUITE_P(BothLanguages, L10nTest, ::testing::Values(Language::en, Language::fa),
                         [](const auto& info) { return languageCode(info.param).toStdString(); });

TEST(Language, PersianUnlessTheArgumentsAskForEnglish) {
    struct Case {
        QStringList arguments;
        Language language;
    };
    // Both spellings of the option count. An unsupported language or a missing value falls back to
    // Persian.
    const Case cases[] = {
        {{"varnik"}, Language::fa},
        {{"varnik", "--language", "en"}, Language::en},
        {{"varnik", "--language=en"}, Language::en},
        {{"varnik", "--language=fa"}, Language::fa},
        {{"varnik", "--language=de"}, Language::fa},
        {{"varnik", "--language"}, Language::fa},
        {{"en"}, Language::fa},  // the program name is not an argument
    };
    for (const Case& c : cases) {
        EXPECT_EQ(languageFromArguments(c.arguments), c.language)
            << c.arguments.join(' ').toStdString();
    }
    EXPECT_EQ(layoutDirection(Language::fa), Qt::RightToLeft);
    EXPECT_EQ(layoutDirection(Language::en), Qt::LeftToRight);
}

}  // namespace
}  // namespace varnik::app
