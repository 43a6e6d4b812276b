#pragma once
// What the app's Qt GUI tests share: one application object, offscreen and drawn by the software
// renderer whatever display the machine has, and a bounded wait on its event loop. It is a
// QApplication: the app links Qt Widgets (the notification-area icon), and Qt Test's helpers then
// take the application object for one.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QApplication>
#include <QQuickWindow>

#include <functional>

namespace varnik::app::testing {

inline QApplication& guiApplication() {
    static int argc = 1;
    static char name[] = "app_gui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until `done` holds; false if it never does (the cap only keeps a hang from
// stalling the suite).
inline bool processEventsUntil(const std::function<bool()>& done) {
    QDeadlineTimer cap(60'000);
    while (!done()) {
        if (cap.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

}  // namespace varnik::app::testing
