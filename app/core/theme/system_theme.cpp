/*
 * Keeps a dark flag in step with the application's palette: read once at construction, then
 * recomputed on palette-change events, with a signal only when it flips.
 */
#include "core/theme/system_theme.hpp"

#include <QEvent>
#include <QGuiApplication>

namespace varnik::app {

bool isDarkPalette(const QPalette& palette) {
    // Lightness runs from 0 to 255: 127 is dark, 128 is not.
    return palette.color(QPalette::Window).lightness() < 128;
}

SystemTheme::SystemTheme(QObject* parent) : QObject(parent) {
    dark_ = isDarkPalette(QGuiApplication::palette());
    QGuiApplication::instance()->installEventFilter(this);
}

bool SystemTheme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QGuiApplication::instance() &&
        event->type() == QEvent::ApplicationPaletteChange) {
        update();
    }
    return false;
}

void SystemTheme::update() {
    const bool dark = isDarkPalette(QGuiApplication::palette());
    if (dark != dark_) {
        dark_ = dark;
        emit darkChanged();
    }
}

}  // namespace varnik::app
