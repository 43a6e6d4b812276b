// varnik: the desktop app. It creates the application object and hands its arguments, unchanged,
// to the app module, which loads the core library and shows the window.

#include <QGuiApplication>
#include <QTextStream>

#include "app.hpp"

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    auto app = varnik::app::buildApp(QGuiApplication::arguments());
    if (!app) {
        QTextStream(stderr) << "varnik: " << app.error() << '\n';
        return 1;
    }
    return QGuiApplication::exec() == 0 ? 0 : 1;
}
