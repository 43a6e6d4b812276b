// Runs the Qt Quick tests of the app's screens in the language named by VARNIK_TEST_LANGUAGE
// ("fa" or "en"), with that language's catalogue installed; the tests read it as testLanguage.

#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

#include "core/l10n/localisation.hpp"

namespace {

class Setup : public QObject {
    Q_OBJECT

  public slots:
    void applicationAvailable() {
        language_ = qEnvironmentVariable("VARNIK_TEST_LANGUAGE") == QLatin1String("en")
                        ? varnik::app::Language::en
                        : varnik::app::Language::fa;
        if (auto used = localisation_.use(language_); !used) {
            qFatal("%s", qPrintable(used.error()));
        }
        QGuiApplication::setLayoutDirection(varnik::app::layoutDirection(language_));
        QQuickStyle::setStyle(QStringLiteral("Material"));
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->rootContext()->setContextProperty(QStringLiteral("testLanguage"),
                                                  varnik::app::languageCode(language_));
        engine->rootContext()->setContextProperty(QStringLiteral("screenshotDir"),
                                                  QStringLiteral(VARNIK_SCREENSHOT_DIR));
    }

  private:
    varnik::app::Language language_ = varnik::app::Language::fa;
    varnik::app::Localisation localisation_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_qml_test, Setup)

#include "qml_test_main.moc"
