#include "core/window/qt_window_operations.hpp"

#include <QIcon>

namespace varnik::app {

void QtMainWindow::minimize() {
    if (window_) {
        window_->setWindowStates(window_->windowStates() | Qt::WindowMinimized);
    }
}

void QtMainWindow::restore() {
    if (!window_) {
        return;
    }
    window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
    // Not show(): that would also drop a maximised or full-screen state.
    window_->setVisible(true);
    window_->raise();
    window_->requestActivate();
}

void QtTrayIcon::initialise(std::function<void()> onLeftPress) {
    icon_.setIcon(QIcon(QString::fromLatin1(trayIconPath)));
    // Trigger is a left click; a double click is two of them. Context (the right button) and
    // the middle button are left alone.
    QObject::connect(
        &icon_, &QSystemTrayIcon::activated,
        [onLeftPress = std::move(onLeftPress)](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                onLeftPress();
            }
        });
}

void QtTrayIcon::show(const QString& tooltip) {
    icon_.setToolTip(tooltip);
    icon_.show();
}

void QtTrayIcon::remove() {
    icon_.hide();
}

}  // namespace varnik::app
