#pragma once
// The window controller's operations on Qt: the main window as a QWindow and the notification-area
// icon as a QSystemTrayIcon with the app's tray_icon.ico. Without a notification area (no tray
// host on the desktop, or the offscreen platform) the icon stays unseen and the window still
// minimises and comes back through the task bar. Needs a QApplication.

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>

#include "core/window/window_controller.hpp"

namespace varnik::app {

// The Qt resource path of the icon (a multi-size .ico read by Qt's ico image plugin).
inline constexpr const char* trayIconPath = ":/assets/tray_icon.ico";

// Does nothing once the window is gone (it belongs to the QML engine).
class QtMainWindow final : public MainWindowOperations {
  public:
    explicit QtMainWindow(QWindow& window) : window_(&window) {}

    void minimize() override;
    void restore() override;

  private:
    QPointer<QWindow> window_;
};

class QtTrayIcon final : public TrayIconOperations {
  public:
    void initialise(std::function<void()> onLeftPress) override;
    void show(const QString& tooltip) override;
    void remove() override;

    // The Qt icon itself, for what a test can observe of it.
    QSystemTrayIcon& systemIcon() { return icon_; }

  private:
    QSystemTrayIcon icon_;
};

}  // namespace varnik::app
