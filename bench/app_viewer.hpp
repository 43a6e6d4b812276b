#pragma once
// The desktop app as the viewer of a benchmark, in a process of its own: `bench_screen
// --app-viewer CODE SOURCE_DIR` builds the app as the runner does (on the display that DISPLAY
// names), connects with CODE through the window as a user would, and answers on its standard
// output:
//   "ready"        the active session's screen view has put a first picture on the screen;
//   "shown NS"     after a line "watch X Y RGB" on its standard input: a frame that shows the
//                  colour RGB (hex) at the host's pixel (X, Y) went to the screen at NS
//                  (steady clock, nanoseconds), as the screen view reports its swapped frames;
//   "composed NS"  before that: when the canvas's picture first had it.
// "quit" ends it.

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app.hpp"
#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "features/connection/presentation/screen_view.hpp"

namespace varnik::bench {

namespace app_viewer {

inline QQuickItem* find_item(QQuickItem* root, const QString& name) {
    if (root == nullptr || !root->isVisible()) {
        return nullptr;
    }
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find_item(child, name)) {
            return found;
        }
    }
    return nullptr;
}

inline void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

inline std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace app_viewer

inline int run_app_viewer(int argc, char** argv) {
    using namespace app_viewer;
    if (argc < 4) {
        say("usage: --app-viewer CODE SOURCE_DIR");
        return 2;
    }
    const QString code = QString::fromUtf8(argv[2]);
    const QString source_dir = QString::fromUtf8(argv[3]);
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QDir::setCurrent(source_dir);
    auto built = varnik::app::buildApp({QStringLiteral("varnik"), QStringLiteral("--language=en")});
    if (!built) {
        say("error: " + built.error().toStdString());
        return 1;
    }
    std::unique_ptr<varnik::app::App> app = std::move(*built);
    QQuickWindow* window = app->window();
    window->show();
    if (!QTest::qWaitForWindowExposed(window, 30000)) {
        say("error: the window did not show");
        return 1;
    }
    window->requestActivate();
    // Without a window manager the window may never be told it is active; keys go to it anyway.
    (void)QTest::qWaitForWindowActive(window, 30000);
    const auto item = [&](const QString& name) { return find_item(window->contentItem(), name); };
    const auto click = [&](const QString& name) {
        QQuickItem* target = nullptr;
        if (!QTest::qWaitFor([&] { return (target = item(name)) != nullptr; }, 60000)) {
            return false;
        }
        // Not while a screen slides in: the element is not where it will be.
        QQuickItem* router = item(QStringLiteral("app-router"));
        if (!QTest::qWaitFor([&] { return router && !router->property("busy").toBool(); },
                             60000)) {
            return false;
        }
        const QPointF middle = target->mapToScene(QPointF(target->width(), target->height()) / 2);
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, middle.toPoint());
        return true;
    };
    if (!click(QStringLiteral("home-connect-card")) || !click(QStringLiteral("invite-field"))) {
        say("error: no connect screen");
        return 1;
    }
    for (QChar c : code) {
        QTest::keyClick(window, c.toLatin1());
    }
    if (!click(QStringLiteral("connect-button"))) {
        say("error: no connect button");
        return 1;
    }

    // The app's classes live in its library, with their own type information: they are told by
    // name here, not by qobject_cast.
    const auto is = [](QObject* object, const char* name) {
        return object != nullptr && std::strcmp(object->metaObject()->className(), name) == 0;
    };
    varnik::app::ScreenView* view = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            QQuickItem* remote = item(QStringLiteral("remote-screen"));
            QQuickItem* found = remote ? find_item(remote, QStringLiteral("screen-view")) : nullptr;
            view = is(found, "varnik::app::ScreenView")
                       ? static_cast<varnik::app::ScreenView*>(found)
                       : nullptr;
            return view != nullptr;
        },
        120000);
    QObject* shown_canvas = view ? view->canvas() : nullptr;
    auto* canvas = is(shown_canvas, "varnik::app::QtScreenCanvas")
                       ? static_cast<varnik::app::QtScreenCanvas*>(shown_canvas)
                       : nullptr;
    if (canvas == nullptr) {
        say("error: the session's screen view did not show");
        return 1;
    }

    // What is being watched for, and the first picture sequence that has it.
    struct Watch {
        QPoint at;
        QRgb rgb = 0;
        std::optional<std::uint64_t> has;
    };
    std::optional<Watch> watch;
    bool ready = false;
    const auto check = [&] {
        if (!watch || watch->has) {
            return;
        }
        canvas->picture()->read(0, [&](const QImage& picture, const QRegion&, std::uint64_t seq) {
            if (!picture.rect().contains(watch->at)) {
                return;
            }
            const QRgb seen = picture.pixel(watch->at);
            const int distance = std::abs(qRed(seen) - qRed(watch->rgb)) +
                                 std::abs(qGreen(seen) - qGreen(watch->rgb)) +
                                 std::abs(qBlue(seen) - qBlue(watch->rgb));
            if (distance < 40) {
                watch->has = seq;
            }
        });
        if (watch->has) {
            say("composed " + std::to_string(steady_ns()));
        }
    };
    QObject::connect(canvas, &varnik::app::QtScreenCanvas::changed, check);
    QObject::connect(view, &varnik::app::ScreenView::pictureShown,
                     [&](quint64 sequence, qint64 at) {
                         if (!ready) {
                             ready = true;
                             say("ready");
                         }
                         if (watch && watch->has && sequence >= *watch->has) {
                             say("shown " + std::to_string(at));
                             watch.reset();
                         }
                     });

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, std::size_t(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            unsigned x = 0, y = 0, rgb = 0;
            if (line == "quit") {
                QCoreApplication::quit();
            } else if (std::sscanf(line.c_str(), "watch %u %u %x", &x, &y, &rgb) == 3) {
                watch = Watch{QPoint(int(x), int(y)), QRgb(rgb), std::nullopt};
                check();
            }
        }
    });
    QApplication::exec();
    // Straight out: the benchmark measures the session, not the app's teardown.
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace varnik::bench
