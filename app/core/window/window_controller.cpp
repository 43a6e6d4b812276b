#include "core/window/window_controller.hpp"

namespace varnik::app {

DesktopWindowController::DesktopWindowController(std::unique_ptr<MainWindowOperations> window,
                                                 std::unique_ptr<TrayIconOperations> tray,
                                                 QObject* parent)
    : WindowController(parent), window_(std::move(window)), tray_(std::move(tray)) {}

void DesktopWindowController::minimizeToTray(const QString& tooltip) {
    if (!initialised_) {
        initialised_ = true;
        tray_->initialise([this] { restoreFromTray(); });
    }
    if (!inTray_) {
        inTray_ = true;
        tray_->show(tooltip);
    }
    // Also when already in the tray: the user may have brought the window back by other means.
    window_->minimize();
}

void DesktopWindowController::restoreFromTray() {
    if (!initialised_) {
        return;
    }
    if (inTray_) {
        inTray_ = false;
        tray_->remove();
    }
    window_->restore();
}

}  // namespace varnik::app
