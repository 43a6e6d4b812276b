#include "app.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>

#include <chrono>
#include <memory>

#include "core/ffi/core_library.hpp"
#include "core/ffi/ui_poster.hpp"
#include "core/l10n/localisation.hpp"
#include "core/l10n/typeface.hpp"
#include "core/providers.hpp"
#include "core/qml/required_modules.hpp"
#include "core/theme/system_theme.hpp"
#include "core/window/qt_window_operations.hpp"
#include "features/connection/data/core_data_sources.hpp"
#include "features/connection/presentation/host_choices.hpp"
#include "features/connection/presentation/host_tools_view_models.hpp"
#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "features/connection/presentation/screen_view.hpp"
#include "features/connection/presentation/session_view_model.hpp"
#include "features/connection/presentation/unattended_hosting.hpp"

namespace varnik::app {

namespace {

// The argument the host service starts the app with.
const QString serviceChildArgument = QStringLiteral("--service-child");

// Ending a session sends Bye and waits up to a second for the other side to read it.
constexpr std::chrono::seconds sessionEndLimit{5};

// Members in dependency order: the engine (and with it every QML object) goes first, then the
// screens' view of the session, the controllers, then the queue that delivers the core's
// callbacks.
class RunningApp final : public App {
  public:
    RunningApp(const CoreApi& api)
        : providers({
              .coreInfoDataSource = std::make_shared<CoreInfoCoreDataSource>(api),
              .sessionDataSource = std::make_shared<SessionCoreDataSource>(api, queue.poster()),
              .unattendedDataSource = std::make_shared<UnattendedCoreDataSource>(api),
              .monitorDataSource = std::make_shared<MonitorCoreDataSource>(api, queue.poster()),
              .screenCanvas = canvas,
          }) {}

    // The session ends first and in order, while everything it reports to is still there:
    // screen capture and streaming stop and the other side is told, instead of the core's
    // session running on past the window into the process's exit.
    ~RunningApp() override {
        if (hosting) {
            hosting->stop();
        }
        endSession();
    }

    // Ends the running session and waits, with the event loop running, until the core reports
    // it closed; never longer than `sessionEndLimit`, so a core that hangs cannot hold the
    // window's close.
    void endSession() {
        auto controller = providers.sessionController();
        if (!controller) {
            return;
        }
        auto ended = std::make_shared<bool>(false);
        (*controller)->shutdown([ended] { *ended = true; });
        QDeadlineTimer limit(sessionEndLimit);
        while (!*ended && !limit.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
    }

    QQuickWindow* window() const override {
        const auto roots = engine.rootObjects();
        return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.front());
    }

    Localisation localisation;
    UiThreadQueue queue;
    // The one picture of the host's screen; outlives the controller that feeds it.
    std::shared_ptr<QtScreenCanvas> canvas = std::make_shared<QtScreenCanvas>();
    Providers providers;
    std::unique_ptr<SessionViewModel> session;
    std::unique_ptr<UnattendedViewModel> unattended;
    std::unique_ptr<MonitorViewModel> monitors;
    std::unique_ptr<HostChoices> hostChoices;
    // Only in an app that the host service started.
    std::unique_ptr<UnattendedHosting> hosting;
    SystemTheme systemTheme;
    QQmlApplicationEngine engine;
    // Goes before the window it moves; QML's references to it turn null then.
    std::unique_ptr<DesktopWindowController> windowController;
};

}  // namespace

std::expected<std::unique_ptr<App>, QString> buildApp(const QStringList& arguments) {
    auto core = loadCoreLibrary(QDir(QCoreApplication::applicationDirPath()));
    if (!core) {
        return std::unexpected(core.error());
    }
    auto app = std::make_unique<RunningApp>((*core)->api());
    const Language language = languageFromArguments(arguments);
    if (auto used = app->localisation.use(language); !used) {
        return std::unexpected(used.error());
    }
    QGuiApplication::setLayoutDirection(layoutDirection(language));
    if (auto typeface = installBundledTypeface(); !typeface) {
        return std::unexpected(typeface.error());
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    registerScreenView();

    auto controller = app->providers.sessionController();
    if (!controller) {
        return std::unexpected(controller.error());
    }
    app->session = std::make_unique<SessionViewModel>(**controller);
    auto unattended = app->providers.unattendedController();
    if (!unattended) {
        return std::unexpected(unattended.error());
    }
    app->unattended = std::make_unique<UnattendedViewModel>(**unattended);
    auto monitors = app->providers.monitorController();
    if (!monitors) {
        return std::unexpected(monitors.error());
    }
    app->monitors = std::make_unique<MonitorViewModel>(**monitors);
    app->hostChoices = std::make_unique<HostChoices>(HostChoices::userSettings());
    if (arguments.contains(serviceChildArgument)) {
        if (auto folder = InviteFile::dataFolder()) {
            app->hosting = std::make_unique<UnattendedHosting>(**controller, **unattended,
                                                               InviteFile(*folder));
        }
    }

    const auto version = app->providers.coreVersion();
    app->engine.setInitialProperties({
        {QStringLiteral("language"), languageCode(language)},
        {QStringLiteral("coreVersion"), version.value_or(QString())},
        {QStringLiteral("coreUnavailable"), !version.has_value()},
        {QStringLiteral("session"), QVariant::fromValue<QObject*>(app->session.get())},
        {QStringLiteral("unattended"), QVariant::fromValue<QObject*>(app->unattended.get())},
        {QStringLiteral("monitors"), QVariant::fromValue<QObject*>(app->monitors.get())},
        {QStringLiteral("hostChoices"), QVariant::fromValue<QObject*>(app->hostChoices.get())},
        {QStringLiteral("canvas"), QVariant::fromValue<QObject*>(app->canvas.get())},
        {QStringLiteral("systemTheme"), QVariant::fromValue<QObject*>(&app->systemTheme)},
    });
    // Every module the screens use, loaded now: a missing one stops the app here with its name
    // instead of breaking a screen or a dialog when it is first shown.
    if (auto loaded = checkQmlRequirements(
            app->engine, qmlRequirements(QDir(QStringLiteral(":/Varnik/App/qml"))));
        !loaded) {
        return std::unexpected(loaded.error());
    }
    app->engine.load(QUrl(QStringLiteral("qrc:/Varnik/App/qml/Main.qml")));
    if (app->engine.rootObjects().isEmpty()) {
        return std::unexpected(QStringLiteral("The main window could not be created."));
    }
    if (QQuickWindow* window = app->window()) {
        app->windowController = std::make_unique<DesktopWindowController>(
            std::make_unique<QtMainWindow>(*window), std::make_unique<QtTrayIcon>());
        window->setProperty("windowController",
                            QVariant::fromValue<QObject*>(app->windowController.get()));
    }
    // Started by the host service with unattended access on: straight to the host screen, which
    // starts hosting as it opens.
    if (app->hosting && app->hosting->hostsAtStart()) {
        if (QQuickWindow* window = app->window()) {
            if (QObject* router = window->findChild<QObject*>(QStringLiteral("app-router"))) {
                QMetaObject::invokeMethod(router, "open", Q_ARG(QVariant, QStringLiteral("/host")));
            }
        }
    }
    return app;
}

}  // namespace varnik::app
