#include "app.hpp"

#include <QQmlApplicationEngine>
#include <QUrl>

namespace varnik::app {

namespace {

class RunningApp final : public App {
  public:
    QQmlApplicationEngine engine;
};

}  // namespace

std::expected<std::unique_ptr<App>, QString> buildApp(const QStringList& arguments) {
    Q_UNUSED(arguments);
    auto app = std::make_unique<RunningApp>();
    app->engine.load(QUrl(QStringLiteral("qrc:/Varnik/App/qml/Main.qml")));
    if (app->engine.rootObjects().isEmpty()) {
        return std::unexpected(QStringLiteral("The main window could not be created."));
    }
    return app;
}

}  // namespace varnik::app
