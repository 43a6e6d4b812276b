// varnik: the desktop app. It creates the application object, hands its arguments unchanged to
// the app module, which loads the core library and builds the window hidden, and shows that
// window. The arguments are QStrings decoded from the platform's command line (UTF-16 on
// Windows, the locale's encoding, UTF-8, elsewhere), so non-ASCII arguments arrive as the same
// text.
//
// The window is 1280 x 720 logical pixels at (10, 10) (Main.qml). Qt 6 always scales logical
// pixels by the device pixel ratio of the window's screen (DPI / 96 on Windows, per monitor and
// again when the window moves to another monitor), so a 150 % monitor gets 1920 x 1080 physical
// pixels at (15, 15) with nothing to do here. Qt Quick draws the first frame while the window is
// being exposed, before its contents appear, so the window never shows unpainted.

#include <QApplication>
#include <QQuickWindow>
#include <QTextStream>
#include <QThread>

#include <chrono>
#include <memory>

#include "app.hpp"
#include "single_instance.hpp"

#if !defined(_WIN32)
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#include <QAbstractNativeEventFilter>

#include <windows.h>

#include "windows/window_theme_windows.hpp"

namespace {

// Follows the Windows light/dark setting in the title bar while the app runs.
class TitleBarThemeFilter final : public QAbstractNativeEventFilter {
  public:
    explicit TitleBarThemeFilter(HWND window) : window_(window) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        const auto* msg = static_cast<const MSG*>(message);
        if (type == "windows_generic_MSG" && msg->hwnd == window_ &&
            msg->message == WM_DWMCOLORIZATIONCOLORCHANGED) {
            varnik::runner::applyTitleBarTheme(window_);
        }
        return false;
    }

  private:
    HWND window_;
};

}  // namespace
#endif

#if !defined(_WIN32)
namespace {

// The write end of the pipe that carries SIGTERM into the event loop; a signal handler can
// reach nothing else.
int terminateWriteEnd = -1;

void onTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(terminateWriteEnd, &byte, 1);
}

std::unique_ptr<QSocketNotifier> quitOnTerminate() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    terminateWriteEnd = ends[1];
    auto notifier = std::make_unique<QSocketNotifier>(ends[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] { QApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    return notifier;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // A second start brings the running window to the front and ends: two windows would host
    // with the same identity.
    const bool serviceChild = QApplication::arguments().contains(QStringLiteral("--service-child"));
    // Without a private place for its socket the app runs on, only not as the one instance.
    std::unique_ptr<varnik::runner::SingleInstance> instance;
    if (const auto instancePath = varnik::runner::currentInstancePath(); !instancePath) {
        QTextStream(stderr) << "varnik: a second start will not find this one: "
                            << instancePath.error() << '\n';
    } else {
        auto claimed = varnik::runner::SingleInstance::claim(
            *instancePath, std::chrono::seconds(2), !serviceChild);
        // Started by the host service while the user runs the app by hand: wait quietly for that
        // one to end. Ending now would only make the service start another one two seconds
        // later, and raising the user's window each time would be worse.
        while (!claimed && serviceChild) {
            QThread::sleep(2);
            claimed = varnik::runner::SingleInstance::claim(*instancePath,
                                                            std::chrono::seconds(2), false);
        }
        if (!claimed) {
            return 0;
        }
        instance = std::move(*claimed);
    }
    auto app = varnik::app::buildApp(QApplication::arguments());
    if (!app) {
        QTextStream(stderr) << "varnik: " << app.error() << '\n';
        return 1;
    }
    QQuickWindow* window = (*app)->window();
    if (window == nullptr) {
        return 1;
    }
#if defined(_WIN32)
    // winId() creates the native window without showing it, so the title bar is right from the
    // first time it appears.
    const auto hwnd = reinterpret_cast<HWND>(window->winId());
    varnik::runner::applyTitleBarTheme(hwnd);
    TitleBarThemeFilter themeFilter(hwnd);
    application.installNativeEventFilter(&themeFilter);
#endif
    if (instance) {
        QObject::connect(instance.get(), &varnik::runner::SingleInstance::raiseRequested, window,
                         [window] {
                             // Also out of the notification area, where sharing may have put it.
                             if (window->windowState() & Qt::WindowMinimized) {
                                 window->showNormal();
                             } else {
                                 window->show();
                             }
                             window->raise();
                             window->requestActivate();
                         });
    }
#if !defined(_WIN32)
    // The service ends its app with SIGTERM: leave the event loop as when the window closes, so
    // that the session ends in order and the invite file goes with it.
    std::unique_ptr<QSocketNotifier> terminateNotifier;
    if (serviceChild) {
        terminateNotifier = quitOnTerminate();
    }
#endif
    window->show();
    return QApplication::exec() == 0 ? 0 : 1;
}
