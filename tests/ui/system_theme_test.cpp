// The app's light or dark colours follow the system while it runs: the palette the platform hands
// the application decides, and the main window's Material theme switches with it.

#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>

#include "core/theme/system_theme.hpp"
#include "features/connection/presentation/screen_view.hpp"
#include "gui_test_support.hpp"

namespace varnik::app {
namespace {

QPalette paletteWithWindow(QColor window) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}

// Puts the application's palette back for the tests that follow in this process.
class SystemThemeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::guiApplication();
        QGuiApplication::setPalette(paletteWithWindow(QColor(0xf2, 0xf2, 0xf2)));
    }
    void TearDown() override { QGuiApplication::setPalette(QPalette()); }
};

TEST_F(SystemThemeTest, FollowsTheApplicationPalette) {
    SystemTheme theme;
    EXPECT_FALSE(theme.dark());
    QSignalSpy changes(&theme, &SystemTheme::darkChanged);

    QGuiApplication::setPalette(paletteWithWindow(QColor(0x20, 0x20, 0x24)));
    ASSERT_TRUE(testing::processEventsUntil([&] { return theme.dark(); }));
    EXPECT_EQ(changes.count(), 1);

    // Another dark palette is no change.
    QGuiApplication::setPalette(paletteWithWindow(QColor(0x30, 0x2a, 0x2a)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(changes.count(), 1);

    QGuiApplication::setPalette(paletteWithWindow(Qt::white));
    ASSERT_TRUE(testing::processEventsUntil([&] { return !theme.dark(); }));
    EXPECT_EQ(changes.count(), 2);
}

TEST_F(SystemThemeTest, MainWindowSwitchesBetweenLightAndDarkWhileShown) {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    registerScreenView();
    SystemTheme theme;
    QQmlApplicationEngine engine;
    QQuickWindow* window = testing::loadMainWindow(
        engine, QStringLiteral(VARNIK_QML_DIR),
        {{QStringLiteral("systemTheme"), QVariant::fromValue<QObject*>(&theme)}});
    ASSERT_NE(window, nullptr);
    window->show();
    // The window's background is the theme's background colour.
    EXPECT_GT(window->color().lightness(), 200);

    QGuiApplication::setPalette(paletteWithWindow(QColor(0x20, 0x20, 0x24)));
    EXPECT_TRUE(testing::processEventsUntil([&] { return window->color().lightness() < 80; }))
        << window->color().name().toStdString();

    QGuiApplication::setPalette(paletteWithWindow(Qt::white));
    EXPECT_TRUE(testing::processEventsUntil([&] { return window->color().lightness() > 200; }))
        << window->color().name().toStdString();
}

}  // namespace
}  // namespace varnik::app
