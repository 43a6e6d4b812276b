// Runs the Qt Quick tests of the app's screens in the language named by VARNIK_TEST_LANGUAGE
// ("fa" or "en"), with that language's catalogue installed; the tests read it as testLanguage.
// The screens' session comes from sessionHarness: the real SessionController over a fake data
// source whose events and command outcomes the tests drive.

#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQuickTest>

#include <memory>
#include <vector>

#include "core/l10n/localisation.hpp"
#include "core/l10n/typeface.hpp"
#include "core/providers.hpp"
#include "fake_data_sources.hpp"
#include "features/connection/presentation/host_tools_view_models.hpp"
#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "features/connection/presentation/screen_view.hpp"
#include "features/connection/presentation/session_view_model.hpp"

namespace {

using namespace varnik::app;

class SessionHarness : public QObject {
    Q_OBJECT

  public:
    // A fresh controller over a fresh fake, and the view model the screens take. Earlier ones
    // stay alive until the harness goes, since a screen of the previous test may still hold one.
    Q_INVOKABLE QObject* create() {
        auto& world = worlds_.emplace_back(std::make_unique<World>());
        // Returned to QML, a parentless object would otherwise be the JavaScript engine's.
        QQmlEngine::setObjectOwnership(&world->model, QQmlEngine::CppOwnership);
        QQmlEngine::setObjectOwnership(&world->unattended, QQmlEngine::CppOwnership);
        QQmlEngine::setObjectOwnership(&world->monitors, QQmlEngine::CppOwnership);
        QQmlEngine::setObjectOwnership(world->canvas.get(), QQmlEngine::CppOwnership);
        return &world->model;
    }
    // The host tools of the latest create(), over their own fakes.
    Q_INVOKABLE QObject* unattended() { return &world().unattended; }
    Q_INVOKABLE QObject* monitors() { return &world().monitors; }
    // The machine's monitors as the fake lists them from the next refresh on; the first one
    // given as primary is flagged.
    Q_INVOKABLE void setMonitors(int count, int primary) {
        world().monitorSource->monitors.clear();
        for (int i = 0; i < count; ++i) {
            world().monitorSource->monitors.append(Monitor{
                .index = std::uint32_t(i), .width = 1920, .height = 1080, .primary = i == primary});
        }
    }
    // Indices the picker asked the core to share, oldest first.
    Q_INVOKABLE QList<int> selectedMonitors() const {
        QList<int> list;
        for (std::uint32_t index : world().monitorSource->selected) {
            list << int(index);
        }
        return list;
    }
    // Makes the next password save or clear fail with `code`; an empty code lets them succeed.
    Q_INVOKABLE void failUnattended(const QString& code) {
        world().unattendedSource->failure =
            code.isEmpty() ? std::nullopt : std::optional<Failure>(Failure{code});
    }
    Q_INVOKABLE QStringList savedPasswords() const { return world().unattendedSource->passwords; }

    // The fake's record of calls, e.g. "startHost", "approve", "sendText hi".
    Q_INVOKABLE QStringList calls() const { return source().calls; }
    Q_INVOKABLE int pendingCount() const { return int(source().pending.size()); }
    // Settles every pending command successfully (unless failNext named it).
    Q_INVOKABLE void completeAll() { source().completeAll(); }
    Q_INVOKABLE void failNext(const QString& operation, const QString& code) {
        source().failures.insert_or_assign(operation, Failure{code});
    }
    // The permissions of the last approval, in order: "view", "control", "clipboard", "files".
    Q_INVOKABLE QStringList approved() const { return names(source().lastApproved); }
    // What the last viewer start asked the host for, named the same way.
    Q_INVOKABLE QStringList requested() const { return names(source().lastRequested); }
    Q_INVOKABLE QString lastPassword() const {
        return source().lastPassword.value_or(QStringLiteral("<none>"));
    }

    // Events of the latest started session.
    Q_INVOKABLE void networkInfo(const QString& nat) { send(NetworkInfo{nat}); }
    Q_INVOKABLE void inviteReady(const QString& code) { send(InviteReady{code}); }
    // An invite that expires `seconds` after the view model's current time.
    Q_INVOKABLE void inviteReadyFor(const QString& code, int seconds) {
        send(InviteReady{code, std::uint32_t(world().now / 1000 + seconds)});
    }
    Q_INVOKABLE void answerReady(const QString& code) { send(AnswerReady{code}); }
    Q_INVOKABLE void answerRejected(const QString& reason) { send(AnswerRejected{reason}); }
    Q_INVOKABLE void connecting() { send(SessionConnecting{}); }
    Q_INVOKABLE void awaitingApproval(const QString& peer, const QString& sas) {
        send(AwaitingApproval{peer, sas});
    }
    Q_INVOKABLE void awaitingHost(const QString& peer, const QString& sas) {
        send(AwaitingHost{peer, sas});
    }
    Q_INVOKABLE void active(const QString& peer, bool control) {
        PermissionSet permissions{SessionPermission::view};
        if (control) {
            permissions.insert(SessionPermission::control);
        }
        send(SessionActive{peer, permissions});
    }
    // Active with the named permissions ("view", "control", "clipboard", "files").
    Q_INVOKABLE void activeWith(const QString& peer, const QStringList& names) {
        static const std::pair<const char*, SessionPermission> known[] = {
            {"view", SessionPermission::view},
            {"control", SessionPermission::control},
            {"clipboard", SessionPermission::clipboard},
            {"files", SessionPermission::files},
        };
        PermissionSet permissions;
        for (const auto& [name, permission] : known) {
            if (names.contains(QLatin1String(name))) {
                permissions.insert(permission);
            }
        }
        send(SessionActive{peer, permissions});
    }
    Q_INVOKABLE void fileOffered(int id, const QString& name, double size) {
        send(FileOffered{std::uint32_t(id), name, std::int64_t(size)});
    }
    Q_INVOKABLE void fileStarted(int id, const QString& name, double size, bool outgoing) {
        send(FileTransferStarted{std::uint32_t(id), name, std::int64_t(size), outgoing});
    }
    Q_INVOKABLE void fileProgress(int id, double done) {
        send(FileTransferProgress{std::uint32_t(id), std::int64_t(done)});
    }
    // An empty path is an absent one.
    Q_INVOKABLE void fileFinished(int id, const QString& path) {
        send(FileTransferFinished{std::uint32_t(id),
                                  path.isEmpty() ? std::nullopt : std::optional<QString>(path)});
    }
    Q_INVOKABLE void fileFailed(int id, const QString& reason) {
        send(FileTransferFailed{std::uint32_t(id), reason});
    }
    Q_INVOKABLE void text(const QString& text) { send(TextReceived{text}); }
    // A 320x180 picture of the host's screen: dark blue with a white square in the middle.
    Q_INVOKABLE void screenImage() {
        QImage picture(320, 180, QImage::Format_RGBA8888);
        picture.fill(QColor(0x0d, 0x47, 0xa1));
        for (int y = 60; y < 120; ++y) {
            for (int x = 130; x < 190; ++x) {
                picture.setPixelColor(x, y, Qt::white);
            }
        }
        send(ScreenImage{.width = 320,
                         .height = 180,
                         .rgba = QByteArray(reinterpret_cast<const char*>(picture.constBits()),
                                            picture.sizeInBytes())});
    }
    // A `width` x `height` picture of the host's screen: a grey desktop with a dark bar along its
    // bottom edge, a red mark at that bar's left end and a white window in the middle, so that a
    // screenshot shows the picture's edges and which way round it is.
    Q_INVOKABLE void screenImageSized(int width, int height) {
        QImage picture(width, height, QImage::Format_RGBA8888);
        picture.fill(QColor(0x5f, 0x7c, 0x8a));
        for (int y = height - height / 24; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                picture.setPixelColor(x, y, QColor(0x21, 0x21, 0x21));
            }
        }
        for (int y = height / 4; y < height * 3 / 4; ++y) {
            for (int x = width / 4; x < width * 3 / 4; ++x) {
                picture.setPixelColor(x, y, Qt::white);
            }
        }
        // A red mark at the bottom-left corner, where a start button sits: a mirrored picture
        // would show it on the right.
        for (int y = height - height / 24; y < height; ++y) {
            for (int x = 0; x < width / 12; ++x) {
                picture.setPixelColor(x, y, QColor(0xd3, 0x2f, 0x2f));
            }
        }
        send(ScreenImage{.width = std::uint32_t(width),
                         .height = std::uint32_t(height),
                         .rgba = QByteArray(reinterpret_cast<const char*>(picture.constBits()),
                                            picture.sizeInBytes())});
    }
    Q_INVOKABLE void screenStopped() { send(ScreenStopped{}); }
    Q_INVOKABLE bool canvasHasPicture() const { return !world().canvas->image().isNull(); }
    // The last input event sent: "kind x y" for pointer moves, "kind code" for keys.
    Q_INVOKABLE QString lastInput() const {
        const InputEventDto& e = source().lastInput;
        if (e.kind == QLatin1String("mouse_move")) {
            return e.kind + QLatin1Char(' ') + QString::number(e.x) + QLatin1Char(' ') +
                   QString::number(e.y);
        }
        return e.kind + QLatin1Char(' ') + QString::number(e.code);
    }
    // Every input event's kind and key code, "key_down 17", oldest first.
    Q_INVOKABLE QStringList keyEvents() const {
        QStringList list;
        for (const InputEventDto& e : source().inputs) {
            if (e.kind.startsWith(QLatin1String("key_"))) {
                list << e.kind + QLatin1Char(' ') + QString::number(e.code);
            }
        }
        return list;
    }
    // Folders the latest create()'s controller asked the desktop to show, as URLs.
    Q_INVOKABLE QStringList openedFolders() const { return world().openedFolders; }
    // Drags the files at `paths` from outside the app onto the middle of `item` and drops them
    // there, through the window's own drag-and-drop delivery; true when the drop was accepted.
    Q_INVOKABLE bool dropFiles(QQuickItem* item, const QStringList& paths) {
        QList<QUrl> urls;
        for (const QString& path : paths) {
            urls << QUrl::fromLocalFile(path);
        }
        QMimeData mime;
        mime.setUrls(urls);
        const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(item->window(), &enter);
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(item->window(), &move);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(item->window(), &drop);
        return drop.isAccepted();
    }
    // The QtScreenCanvas the latest create()'s controller feeds; true while it is still composing.
    Q_INVOKABLE QObject* canvas() { return world().canvas.get(); }
    Q_INVOKABLE bool canvasBusy() const { return world().canvas->draining(); }
    // Moves the latest view model's clock on, as if that much time had passed.
    Q_INVOKABLE void advanceClock(int seconds) { world().now += std::int64_t(seconds) * 1000; }
    // An empty reason is a normal end.
    Q_INVOKABLE void closed(const QString& reason) {
        send(SessionClosed{reason.isEmpty() ? std::nullopt : std::optional<QString>(reason)});
    }
    // The viewer's search ended with `reason` without hearing anything from the host.
    Q_INVOKABLE void closedUnheard(const QString& reason) {
        send(SessionClosed{std::optional<QString>(reason), true});
    }
    Q_INVOKABLE void peerSilent(int seconds) { send(PeerSilent{std::uint32_t(seconds)}); }
    Q_INVOKABLE void peerBack() { send(PeerBack{}); }

  private:
    static QStringList names(PermissionSet permissions) {
        static const std::pair<SessionPermission, const char*> known[] = {
            {SessionPermission::view, "view"},
            {SessionPermission::control, "control"},
            {SessionPermission::clipboard, "clipboard"},
            {SessionPermission::files, "files"},
        };
        QStringList list;
        for (const auto& [permission, name] : known) {
            if (permissions.contains(permission)) {
                list << QLatin1String(name);
            }
        }
        return list;
    }

    struct World {
        std::shared_ptr<testing::FakeSessionDataSource> source =
            std::make_shared<testing::FakeSessionDataSource>();
        std::shared_ptr<testing::FakeUnattendedDataSource> unattendedSource =
            std::make_shared<testing::FakeUnattendedDataSource>();
        std::shared_ptr<testing::FakeMonitorDataSource> monitorSource =
            std::make_shared<testing::FakeMonitorDataSource>();
        std::shared_ptr<QtScreenCanvas> canvas = std::make_shared<QtScreenCanvas>();
        Providers providers{{.sessionDataSource = source,
                             .unattendedDataSource = unattendedSource,
                             .monitorDataSource = monitorSource,
                             .deviceName = QStringLiteral("test-device"),
                             .screenCanvas = canvas}};
        // The view model's clock, in milliseconds since 1970; only advanceClock moves it.
        std::int64_t now = 1'800'000'000'000;
        SessionViewModel model{**providers.sessionController(), nullptr, [this] { return now; }};
        UnattendedViewModel unattended{**providers.unattendedController()};
        MonitorViewModel monitors{**providers.monitorController()};
        QStringList openedFolders;

        World() {
            (**providers.sessionController()).setFolderOpener([this](const QUrl& url) {
                openedFolders << url.toString();
                return true;
            });
        }
    };

    World& world() const {
        if (worlds_.empty()) {
            qFatal("sessionHarness.create() was not called");
        }
        return *worlds_.back();
    }
    testing::FakeSessionDataSource& source() const { return *world().source; }
    void send(const SessionEvent& event) {
        if (source().streams.empty()) {
            qFatal("no session was started");
        }
        source().stream().send(event);
    }

    std::vector<std::unique_ptr<World>> worlds_;
};

// A web server on the loopback that only notes what is asked of it: the request line of every
// connection ("GET /path HTTP/1.1"), for tests that a screen fetches nothing it is shown.
class RequestListener : public QObject {
    Q_OBJECT
    Q_PROPERTY(int port READ port CONSTANT)

  public:
    RequestListener() {
        if (!server_.listen(QHostAddress::LocalHost, 0)) {
            qFatal("the request listener could not listen: %s", qPrintable(server_.errorString()));
        }
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections_;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (socket->canReadLine()) {
                        requests_ << QString::fromLatin1(socket->readLine()).trimmed();
                        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                      "Connection: close\r\n\r\n");
                        socket->disconnectFromHost();
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    int port() const { return server_.serverPort(); }
    // Connections accepted so far, whether or not they sent a request.
    Q_INVOKABLE int connections() const { return connections_; }
    Q_INVOKABLE QStringList requests() const { return requests_; }

  private:
    QTcpServer server_;
    int connections_ = 0;
    QStringList requests_;
};

class Setup : public QObject {
    Q_OBJECT

  public slots:
    void applicationAvailable() {
        language_ = qEnvironmentVariable("VARNIK_TEST_LANGUAGE") == QLatin1String("en")
                        ? Language::en
                        : Language::fa;
        if (auto used = localisation_.use(language_); !used) {
            qFatal("%s", qPrintable(used.error()));
        }
        QGuiApplication::setLayoutDirection(layoutDirection(language_));
        // The screens are drawn as the app draws them, in its own typeface.
        if (auto typeface = installBundledTypeface(); !typeface) {
            qFatal("%s", qPrintable(typeface.error()));
        }
        QQuickStyle::setStyle(QStringLiteral("Material"));
        registerScreenView();
        listener_ = std::make_unique<RequestListener>();
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->rootContext()->setContextProperty(QStringLiteral("testLanguage"),
                                                  languageCode(language_));
        engine->rootContext()->setContextProperty(QStringLiteral("screenshotDir"),
                                                  QStringLiteral(VARNIK_SCREENSHOT_DIR));
        engine->rootContext()->setContextProperty(QStringLiteral("sessionHarness"), &harness_);
        engine->rootContext()->setContextProperty(QStringLiteral("requestListener"),
                                                  listener_.get());
    }

  private:
    Language language_ = Language::fa;
    Localisation localisation_;
    SessionHarness harness_;
    // Made once the application exists: its sockets need the event loop.
    std::unique_ptr<RequestListener> listener_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_qml_test, Setup)

#include "qml_test_main.moc"
