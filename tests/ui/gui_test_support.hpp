#pragma once
// What the app's Qt GUI tests share: one application object, offscreen and drawn by the software
// renderer whatever display the machine has, and a bounded wait on its event loop. It is a
// QApplication: the app links Qt Widgets (the notification-area icon), and Qt Test's helpers then
// take the application object for one.

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantMap>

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

// The main window from `qmlDir`/Main.qml, its required properties empty and `extra` set as
// well; null when it did not load.
inline QQuickWindow* loadMainWindow(QQmlApplicationEngine& engine, const QString& qmlDir,
                                    QVariantMap extra = {}) {
    QVariantMap properties{
        {QStringLiteral("language"), QStringLiteral("en")},
        {QStringLiteral("coreVersion"), QString()},
        {QStringLiteral("coreUnavailable"), false},
        {QStringLiteral("session"), QVariant::fromValue<QObject*>(nullptr)},
        {QStringLiteral("unattended"), QVariant::fromValue<QObject*>(nullptr)},
        {QStringLiteral("monitors"), QVariant::fromValue<QObject*>(nullptr)},
        {QStringLiteral("canvas"), QVariant::fromValue<QObject*>(nullptr)},
    };
    properties.insert(extra);
    engine.setInitialProperties(properties);
    engine.load(QUrl::fromLocalFile(qmlDir + QStringLiteral("/Main.qml")));
    const auto roots = engine.rootObjects();
    return roots.size() == 1 ? qobject_cast<QQuickWindow*>(roots.front()) : nullptr;
}

}  // namespace varnik::app::testing
