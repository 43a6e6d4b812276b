#pragma once
// Hides the app to the notification area while the screen is shared and brings it back. The
// controller holds only the rules (when the icon appears and goes, when the window moves); the
// window and the icon are operations behind two small interfaces, so the rules run against
// fakes in tests and against Qt in the app. UI thread only.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace varnik::app {

// The main window as the controller moves it.
class MainWindowOperations {
  public:
    virtual ~MainWindowOperations() = default;
    // Minimised, keeping its other states (a maximised window comes back maximised).
    virtual void minimize() = 0;
    // Out of minimised, shown, raised and asked to become the active window.
    virtual void restore() = 0;
};

// The app's notification-area icon.
class TrayIconOperations {
  public:
    virtual ~TrayIconOperations() = default;
    // Called once, before the first show: `onLeftPress` runs on every left-button press on the
    // icon. Other buttons do nothing and the icon has no menu.
    virtual void initialise(std::function<void()> onLeftPress) = 0;
    virtual void show(const QString& tooltip) = 0;
    virtual void remove() = 0;
};

// What QML calls: minimizeToTray(tooltip) when sharing starts, restoreFromTray() when it stops.
class WindowController : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    Q_INVOKABLE virtual void minimizeToTray(const QString& tooltip) = 0;
    Q_INVOKABLE virtual void restoreFromTray() = 0;
};

// The desktop's window controller. `initialised` becomes true on the first minimizeToTray and
// stays; `inTray` is true exactly while the icon is shown. Restoring before the first
// minimizeToTray does nothing at all.
class DesktopWindowController final : public WindowController {
    Q_OBJECT

  public:
    DesktopWindowController(std::unique_ptr<MainWindowOperations> window,
                            std::unique_ptr<TrayIconOperations> tray, QObject* parent = nullptr);

    void minimizeToTray(const QString& tooltip) override;
    void restoreFromTray() override;

    bool initialised() const { return initialised_; }
    bool inTray() const { return inTray_; }

  private:
    std::unique_ptr<MainWindowOperations> window_;
    std::unique_ptr<TrayIconOperations> tray_;
    bool initialised_ = false;
    bool inTray_ = false;
};

}  // namespace varnik::app
