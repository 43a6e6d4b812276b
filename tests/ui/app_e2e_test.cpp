// The desktop app with the real core library, on a private X server, against varnik-cli. As
// host: the app's host screen shows an invite code, the CLI connects with it, both show the same
// verification number, the host approves through the window, chat goes both ways, and the CLI
// receives the shared screen. As viewer: the app connects to a CLI host sharing the display and
// shows its picture. The user's actions are mouse clicks and key presses on the window. Runs in
// a network namespace of its own (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "e2e/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/x_server.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

// Qt's notification-area support connects to the session bus, and libdbus keeps what it
// allocated for that until the process ends. libdbus has no frame pointers, so the fast unwinder
// files those blocks under unrelated frames of our library, and full unwinding makes this test
// too slow to run. Leaks of the app's own code are checked by the ui tests, which do not start
// the whole program.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

using namespace std::chrono_literals;
using varnik::e2e::LineProcess;
using varnik::testing::find_program;
using varnik::testing::ScopedEnv;
using varnik::testing::TempDir;
using varnik::testing::XServer;

constexpr int screen_width = 1600;
constexpr int screen_height = 1000;
// Generous: session set-up on a loaded machine with sanitizers takes seconds.
constexpr auto patience = 90s;

// The first visible item named `name` below `root`, depth first.
QQuickItem* find_item(QQuickItem* root, const QString& name) {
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

// Every visible item named `name` below `root`.
void find_items(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& found) {
    if (root == nullptr || !root->isVisible()) {
        return;
    }
    if (root->objectName() == name) {
        found.push_back(root);
    }
    for (QQuickItem* child : root->childItems()) {
        find_items(child, name, found);
    }
}

// The text an item shows, without the direction marks that isolate codes and numbers.
QString shown_text(QQuickItem* item) {
    QString text = item->property("text").toString();
    for (QChar mark : {QChar(0x2066), QChar(0x2067), QChar(0x2068), QChar(0x2069)}) {
        text.remove(mark);
    }
    return text.trimmed();
}

// A file of `size` bytes that do not repeat in any pattern a transfer could get right by chance.
void write_random_file(const std::filesystem::path& path, std::size_t size, unsigned seed) {
    std::filesystem::create_directories(path.parent_path());
    std::mt19937 bytes(seed);
    std::string content(size, '\0');
    for (char& c : content) {
        c = char(bytes() & 0xff);
    }
    std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

// The file's SHA-256 in hex; empty when it cannot be read.
std::string sha256_of(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return {};
    }
    return hash.result().toHex().toStdString();
}

// Runs the event loop until `ready` holds or `limit` passes; whether it holds.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = patience) {
    return QTest::qWaitFor(ready, int(limit.count()));
}

class AppE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto xvfb = find_program("Xvfb");
        if (!xvfb) {
            GTEST_SKIP() << "Xvfb is not installed (./x test installs it)";
        }
        const auto size = std::to_string(screen_width) + "x" + std::to_string(screen_height);
        auto started = XServer::start(
            {xvfb->string(), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"},
            dir_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        // The window and the host session's screen capture both use this display.
        env_.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", server_->display()));
        env_.emplace_back(std::make_unique<ScopedEnv>("QT_QPA_PLATFORM", "xcb"));
        // The identity and settings of both sides stay in the test's own folder.
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", (dir_.path() / "home").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>(
            "XDG_DATA_HOME", (dir_.path() / "home" / ".local" / "share").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME",
                                                      (dir_.path() / "home" / ".config").string()));
        std::filesystem::create_directories(dir_.path() / "home");
        std::filesystem::create_directories(dir_.path() / "viewer-home");

        static int argc = 1;
        static char name[] = "varnik";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
        // This test program is not the runner: it names the core library of this build.
        env_.emplace_back(std::make_unique<ScopedEnv>("VARNIK_CORE_LIBRARY", VARNIK_FFI_PATH));
        auto app = varnik::app::buildApp(QApplication::arguments());
        ASSERT_TRUE(app) << app.error().toStdString();
        app_ = std::move(*app);
        window_ = app_->window();
        ASSERT_NE(window_, nullptr);
        // As the runner does: the app builds its window hidden, the program shows it.
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_, 30000));
        // Keys go to the focused window; with no window manager nothing gives it the focus.
        window_->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_, 30000));
    }

    void TearDown() override {
        peer_.reset();
        app_.reset();
        application_.reset();
        env_.clear();
        server_.reset();
    }

    QQuickItem* item(const QString& name) { return find_item(window_->contentItem(), name); }

    // Waits for a visible item named `name`, then clicks its middle as a user would.
    void click(const QString& name) {
        QQuickItem* target = nullptr;
        ASSERT_TRUE(eventually([&] { return (target = item(name)) != nullptr; }))
            << "no visible " << name.toStdString();
        // Not while a screen slides in: the element is not where it will be.
        QQuickItem* router = item(QStringLiteral("app-router"));
        ASSERT_TRUE(eventually([&] { return router && !router->property("busy").toBool(); }));
        const QPointF middle = target->mapToScene(QPointF(target->width(), target->height()) / 2);
        QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, middle.toPoint());
    }

    // Types `text` into the window's focused item, key by key.
    void type(std::string_view text) {
        for (char c : text) {
            QTest::keyClick(window_, c);
        }
    }

    // The invite code the host screen shows, once it shows one; empty if it never does.
    QString shownInvite() {
        QString invite;
        eventually([&] {
            QQuickItem* card = item(QStringLiteral("invite-card"));
            QQuickItem* code = card ? find_item(card, QStringLiteral("code-text")) : nullptr;
            invite = code ? shown_text(code) : QString();
            return !invite.isEmpty();
        });
        return invite;
    }

    // The host screen with its invite, and the CLI connected with it.
    void startViewer() {
        const QString invite = shownInvite();
        ASSERT_FALSE(invite.isEmpty());
        peer_ = std::make_unique<LineProcess>(
            std::vector<std::string>{VARNIK_CLI, "connect", "--no-stun", "--name", "CliViewer",
                                     invite.toStdString()},
            std::vector<std::string>{"HOME=" + (dir_.path() / "viewer-home").string(),
                                     "XDG_DATA_HOME", "XDG_CONFIG_HOME"});
        ASSERT_TRUE(peer_line("waiting for \"")) << peer_->output();
        ASSERT_TRUE(eventually([&] { return item(QStringLiteral("approval-view")) != nullptr; }));
    }

    // Drags local files over the window at `at` and drops them there, as from a file manager:
    // the drop area must show its hint while they hover and take the drop. Whether it did.
    bool dropFiles(const QList<QUrl>& files, QPointF at) {
        QMimeData data;
        data.setUrls(files);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_, &enter);
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_, &move);
        const bool hinted =
            eventually([&] { return item(QStringLiteral("file-drop-hint")) != nullptr; });
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_, &drop);
        EXPECT_TRUE(hinted) << "no drop hint while the files hovered";
        return drop.isAccepted();
    }

    // The id of the file row that shows `name`, once there is one; -1 if none shows.
    int fileRowId(const QString& name) {
        const QString prefix = QStringLiteral("file-name-");
        std::function<int(QQuickItem*)> search = [&](QQuickItem* root) {
            if (root == nullptr || !root->isVisible()) {
                return -1;
            }
            if (root->objectName().startsWith(prefix) && shown_text(root) == name) {
                return root->objectName().mid(prefix.size()).toInt();
            }
            for (QQuickItem* child : root->childItems()) {
                if (const int id = search(child); id >= 0) {
                    return id;
                }
            }
            return -1;
        };
        int id = -1;
        eventually([&] { return (id = search(window_->contentItem())) >= 0; });
        return id;
    }

    // What the status line of file row `id` shows, once it shows `expected`; else what it last
    // showed.
    QString fileStatus(int id, const QString& expected) {
        QString shown;
        eventually([&] {
            QQuickItem* status = item(QStringLiteral("file-status-%1").arg(id));
            shown = status ? shown_text(status) : QString();
            return shown == expected;
        });
        return shown;
    }

    std::optional<std::string> peer_line(std::string_view prefix) {
        std::optional<std::string> line;
        eventually([&] { return (line = peer_->wait_for_line(prefix, 0ms)).has_value(); });
        return line;
    }

    TempDir dir_;
    std::optional<XServer> server_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<varnik::app::App> app_;
    QQuickWindow* window_ = nullptr;
    // varnik-cli, the other side of the session.
    std::unique_ptr<LineProcess> peer_;
};

TEST_F(AppE2eTest, HostInTheAppAdmitsTheCliViewerChatsAndSharesTheScreen) {
    // The app starts in Persian, laid out right to left.
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    click(QStringLiteral("home-share-card"));

    const QString invite = shownInvite();
    ASSERT_FALSE(invite.isEmpty()) << "the host screen showed no invite code";

    const auto picture = dir_.path() / "screen.png";
    peer_ = std::make_unique<LineProcess>(
        std::vector<std::string>{VARNIK_CLI, "connect", "--no-stun", "--name", "CliViewer",
                                 "--save-picture", picture.string(), "--save-every", "0.2",
                                 invite.toStdString()},
        std::vector<std::string>{"HOME=" + (dir_.path() / "viewer-home").string(), "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME"});

    // Both sides show the same six digits before anything is decided.
    auto waiting = peer_line("waiting for \"");
    ASSERT_TRUE(waiting) << peer_->output();
    const auto number_at = waiting->find("number: ");
    ASSERT_NE(number_at, std::string::npos) << *waiting;
    const QString cli_number = QString::fromStdString(waiting->substr(number_at + 8));
    QString app_number;
    ASSERT_TRUE(eventually([&] {
        QQuickItem* view = item(QStringLiteral("approval-view"));
        QQuickItem* sas = view ? find_item(view, QStringLiteral("sas-text")) : nullptr;
        app_number = sas ? shown_text(sas) : QString();
        return !app_number.isEmpty();
    })) << peer_->output();
    EXPECT_EQ(app_number, cli_number);
    EXPECT_EQ(app_number.count(QRegularExpression(QStringLiteral("[0-9]"))), 6)
        << app_number.toStdString();
    EXPECT_TRUE(shown_text(item(QStringLiteral("approval-text"))).contains(u"CliViewer"));

    // Chat first, sharing later: not at once on approval.
    click(QStringLiteral("share-now-switch"));
    click(QStringLiteral("approve-button"));
    ASSERT_TRUE(peer_line("active with ")) << peer_->output();
    ASSERT_TRUE(eventually([&] { return item(QStringLiteral("active-view")) != nullptr; }));

    // A line typed into the app's chat reaches the CLI, and the CLI's line shows in the app.
    click(QStringLiteral("chat-field"));
    type("hello from the app");
    click(QStringLiteral("chat-send"));
    EXPECT_TRUE(peer_line("chat: hello from the app")) << peer_->output();
    peer_->send_line("hello from the viewer");
    EXPECT_TRUE(eventually([&] {
        std::vector<QQuickItem*> lines;
        find_items(window_->contentItem(), QStringLiteral("chat-message"), lines);
        for (QQuickItem* line : lines) {
            for (QQuickItem* part : line->childItems()) {
                if (shown_text(part).contains(u"hello from the viewer")) {
                    return true;
                }
            }
            if (shown_text(line).contains(u"hello from the viewer")) {
                return true;
            }
        }
        return false;
    })) << "the viewer's line did not show in the app";

    // Sharing the screen: the CLI composes the whole display and writes it out.
    click(QStringLiteral("screen-share-btn"));
    EXPECT_TRUE(peer_line("screen: ")) << peer_->output();
    QImage received;
    EXPECT_TRUE(eventually([&] {
        return received.load(QString::fromStdString(picture.string())) &&
               received.width() == screen_width;
    })) << peer_->output();
    EXPECT_EQ(received.size(), QSize(screen_width, screen_height));
    // The display holds only the app's window, light on the server's black root window: the
    // picture is the real screen, not just a picture of the right size.
    if (received.size() == QSize(screen_width, screen_height)) {
        const QRect window = window_->frameGeometry();
        const QPoint inside = window.center();
        const QPoint outside(screen_width - 5, screen_height - 5);
        ASSERT_FALSE(window.contains(outside));
        EXPECT_GT(qGray(received.pixel(inside)), 200)
            << "inside the window at " << inside.x() << "," << inside.y();
        EXPECT_LT(qGray(received.pixel(outside)), 30) << "on the root window";
    }

    // Stopping the share brings the window back; ending the session ends the CLI's as well and
    // takes the app back to its home screen.
    click(QStringLiteral("screen-share-btn"));
    ASSERT_TRUE(eventually([&] {
        return window_->isVisible() && window_->windowState() != Qt::WindowMinimized &&
               item(QStringLiteral("screen-share-btn")) != nullptr;
    }));
    click(QStringLiteral("end-session-button"));
    EXPECT_TRUE(peer_line("closed")) << peer_->output();
    EXPECT_TRUE(eventually([&] { return item(QStringLiteral("home-share-card")) != nullptr; }));
    std::optional<int> exit_code;
    EXPECT_TRUE(eventually([&] { return (exit_code = peer_->wait_for_exit(0ms)).has_value(); }));
}

TEST_F(AppE2eTest, ViewerInTheAppShowsTheCliHostsScreen) {
    peer_ = std::make_unique<LineProcess>(
        std::vector<std::string>{VARNIK_CLI, "host", "--no-stun", "--name", "CliHost", "--approve",
                                 "view", "--share"},
        std::vector<std::string>{"HOME=" + (dir_.path() / "viewer-home").string(), "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME"});
    auto invite = peer_line("invite code: ");
    ASSERT_TRUE(invite) << peer_->output();

    click(QStringLiteral("home-connect-card"));
    click(QStringLiteral("invite-field"));
    type(*invite);
    EXPECT_EQ(shown_text(item(QStringLiteral("invite-field"))).toStdString(), *invite);
    click(QStringLiteral("connect-button"));
    ASSERT_TRUE(peer_line("active with ")) << peer_->output();

    // The host shares the display the app is on; its picture lands in the screen view.
    QQuickItem* view = nullptr;
    ASSERT_TRUE(eventually([&] { return (view = item(QStringLiteral("screen-view"))) != nullptr; }))
        << peer_->output();
    EXPECT_TRUE(shown_text(item(QStringLiteral("remote-peer"))).contains(u"CliHost"));
    // The view's own area, as the window draws it: the app's background is light, the host's
    // screen is mostly the X server's black root window, so dark pixels there mean the host's
    // picture is drawn.
    const auto dark_share = [&] {
        const QRectF area = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
        const QImage drawn = window_->grabWindow();
        const QRect pixels = area.toRect().intersected(drawn.rect());
        if (pixels.isEmpty()) {
            return 0.0;
        }
        int dark = 0, all = 0;
        for (int y = pixels.top(); y <= pixels.bottom(); y += 4) {
            for (int x = pixels.left(); x <= pixels.right(); x += 4) {
                ++all;
                dark += qGray(drawn.pixel(x, y)) < 40 ? 1 : 0;
            }
        }
        return double(dark) / all;
    };
    double share = 0;
    EXPECT_TRUE(eventually([&] { return (share = dark_share()) > 0.2; }))
        << "dark share of the screen view: " << share;

    // The host stops sharing: the picture goes and the viewer reads why.
    peer_->send_line("/stop");
    const QString stopped =
        QCoreApplication::translate("ConnectScreen", "The host stopped sharing");
    EXPECT_TRUE(eventually([&] {
        QQuickItem* status = item(QStringLiteral("screen-status"));
        return status != nullptr && shown_text(status) == stopped;
    })) << peer_->output();
    EXPECT_TRUE(eventually([&] { return item(QStringLiteral("screen-view")) == nullptr; }))
        << "no stale picture";

    click(QStringLiteral("end-session-button"));
    EXPECT_TRUE(peer_line("closed")) << peer_->output();
    EXPECT_TRUE(eventually([&] { return item(QStringLiteral("home-connect-card")) != nullptr; }));
}

// The app as the viewer of a CLI host that takes every file: a file dropped on the session goes
// to the host's folder, and a file the host sends is offered in a row, accepted there and saved
// in the user's Downloads folder. Both arrive whole, and the rows say how they ended.
TEST_F(AppE2eTest, ViewerInTheAppSendsAndReceivesFilesThroughItsRows) {
    const auto host_folder = dir_.path() / "host-downloads";
    std::filesystem::create_directories(host_folder);
    peer_ = std::make_unique<LineProcess>(
        std::vector<std::string>{VARNIK_CLI, "host", "--no-stun", "--name", "CliHost",
                                 "--accept-files", "--download-folder", host_folder.string()},
        std::vector<std::string>{"HOME=" + (dir_.path() / "viewer-home").string(), "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME"});
    auto invite = peer_line("invite code: ");
    ASSERT_TRUE(invite) << peer_->output();

    click(QStringLiteral("home-connect-card"));
    click(QStringLiteral("invite-field"));
    type(*invite);
    click(QStringLiteral("connect-button"));
    ASSERT_TRUE(peer_line("viewer \"")) << peer_->output();
    peer_->send_line("y");  // admit
    peer_->send_line("y");  // control
    peer_->send_line("y");  // the clipboard, should the app ask for it
    peer_->send_line("y");  // files
    QQuickItem* session = nullptr;
    ASSERT_TRUE(
        eventually([&] { return (session = item(QStringLiteral("active-view"))) != nullptr; }))
        << peer_->output();
    ASSERT_TRUE(eventually([&] { return item(QStringLiteral("file-send-button")) != nullptr; }))
        << "the host's grant did not let the app send files";
    QQuickItem* router = item(QStringLiteral("app-router"));
    ASSERT_TRUE(eventually([&] { return router && !router->property("busy").toBool(); }));

    // To the host: dropped on the session. Sizes that end inside a data frame.
    const auto outgoing = dir_.path() / "outgoing" / "report 2026.bin";
    write_random_file(outgoing, 1'500'000, 1);
    const QPointF middle = session->mapToScene(QPointF(session->width(), session->height()) / 2);
    ASSERT_TRUE(dropFiles({QUrl::fromLocalFile(QString::fromStdString(outgoing.string()))}, middle))
        << "the session did not take the dropped file";
    EXPECT_TRUE(eventually([&] { return item(QStringLiteral("file-drop-hint")) == nullptr; }));
    auto offered = peer_line("file offer ");
    ASSERT_TRUE(offered) << peer_->output();
    EXPECT_NE(offered->find(": report 2026.bin (1500000 bytes)"), std::string::npos) << *offered;
    const std::string sent_id = offered->substr(0, offered->find(':'));
    auto saved = peer_line("file " + sent_id + ": saved ");
    ASSERT_TRUE(saved) << peer_->output();
    EXPECT_EQ(std::filesystem::path(*saved), host_folder / "report 2026.bin");
    EXPECT_EQ(sha256_of(*saved), sha256_of(outgoing));
    const int sent_row = fileRowId(QStringLiteral("report 2026.bin"));
    ASSERT_GE(sent_row, 0) << "no row for the sent file";
    EXPECT_EQ(std::to_string(sent_row), sent_id) << "the app and the host name it differently";
    const QString sent_text = QCoreApplication::translate("FileTransferPanel", "Sent");
    EXPECT_EQ(fileStatus(sent_row, sent_text), sent_text);

    // From the host: offered in a row, accepted with its button.
    const auto incoming = dir_.path() / "host-files" / "photos.bin";
    write_random_file(incoming, 2'500'000, 2);
    peer_->send_line("/send " + incoming.string());
    const int offer_row = fileRowId(QStringLiteral("photos.bin"));
    ASSERT_GE(offer_row, 0) << "no row for the host's offer\n" << peer_->output();
    EXPECT_NE(offer_row, sent_row);
    click(QStringLiteral("file-accept-%1").arg(offer_row));
    EXPECT_TRUE(peer_line("file " + std::to_string(offer_row) + ": sent")) << peer_->output();
    const auto downloads = dir_.path() / "home" / "Downloads";
    const auto received = downloads / "photos.bin";
    const QString saved_text = QCoreApplication::translate("FileTransferPanel", "Saved to %1")
                                   .arg(QString::fromStdString(received.string()));
    EXPECT_EQ(fileStatus(offer_row, saved_text), saved_text);
    EXPECT_EQ(sha256_of(received), sha256_of(incoming));
    EXPECT_TRUE(item(QStringLiteral("file-open-folder-%1").arg(offer_row)) != nullptr);
    // Only the file under its final name: no part file left beside it.
    std::vector<std::filesystem::path> stored;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
        stored.push_back(entry.path());
    }
    EXPECT_EQ(stored, std::vector<std::filesystem::path>{received});

    click(QStringLiteral("end-session-button"));
    EXPECT_TRUE(peer_line("closed")) << peer_->output();
}

// What reaches a window that covers a private X display: the button and key presses, as keysyms.
class PressRecorder {
  public:
    explicit PressRecorder(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_) != 0) {
            return;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                          &events);
        xcb_map_window(connection_, window_);
        // No window manager: the keys go to the focused window.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_aux_sync();
    }
    ~PressRecorder() { xcb_disconnect(connection_); }

    // Takes what has arrived: "button N" for a button, the key's code for a key.
    void collect() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            const auto type = event->response_type & 0x7f;
            if (type == XCB_BUTTON_PRESS) {
                auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
                seen_.push_back("button " + std::to_string(press->detail));
            } else if (type == XCB_KEY_PRESS) {
                auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
                seen_.push_back("key " + std::to_string(press->detail));
            }
            std::free(event);
        }
    }
    const std::vector<std::string>& seen() const { return seen_; }

    // Where the display's pointer is, on its root window.
    std::optional<QPoint> pointer() {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(
            connection_, xcb_query_pointer(connection_, screen->root), nullptr);
        if (reply == nullptr) {
            return std::nullopt;
        }
        const QPoint at(reply->root_x, reply->root_y);
        std::free(reply);
        return at;
    }

  private:
    // Waits until the server has handled every request so far.
    void xcb_aux_sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    std::vector<std::string> seen_;
};

// Another client of the app's display: a desktop that keeps Alt+Tab for itself (a passive grab on
// the root window, as a window manager's task switcher has), tries to take the whole keyboard, and
// presses keys and buttons as the user's devices would (XTEST).
class OtherClient {
  public:
    static constexpr std::uint8_t alt = 64, tab = 23, escape = 9;  // evdev key codes

    explicit OtherClient(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_) != 0) {
            return;
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_grab_key(connection_, 1, root_, XCB_MOD_MASK_1, tab, XCB_GRAB_MODE_ASYNC,
                     XCB_GRAB_MODE_ASYNC);
        sync();
    }
    ~OtherClient() { xcb_disconnect(connection_); }
    bool connected() const { return xcb_connection_has_error(connection_) == 0; }

    // How many Alt+Tab presses reached the desktop so far.
    int altTabs() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS &&
                reinterpret_cast<xcb_key_press_event_t*>(event)->detail == tab) {
                ++alt_tabs_;
            }
            std::free(event);
        }
        return alt_tabs_;
    }

    // Tries to take the keyboard and lets go again at once; the grab's status.
    int grabKeyboard() {
        xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
            connection_,
            xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                              XCB_GRAB_MODE_ASYNC),
            nullptr);
        const int status = reply != nullptr ? reply->status : -1;
        std::free(reply);
        if (status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
            sync();
        }
        return status;
    }

    void key(std::uint8_t code, bool down) {
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, 0, 0);
    }
    void altTab() {
        key(alt, true);
        key(tab, true);
        key(tab, false);
        key(alt, false);
    }
    // A left click at (x, y) of the screen.
    void click(QPoint at) {
        fake(XCB_MOTION_NOTIFY, 0, at.x(), at.y());
        fake(XCB_BUTTON_PRESS, 1, 0, 0);
        fake(XCB_BUTTON_RELEASE, 1, 0, 0);
    }

  private:
    void fake(std::uint8_t type, std::uint8_t detail, int x, int y) {
        xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, std::int16_t(x),
                            std::int16_t(y), 0);
        sync();
    }
    // Waits until the server has handled every request so far.
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    int alt_tabs_ = 0;
};

// The app as the viewer of a CLI host on a display of its own (640 x 480), granted control by the
// host's user.
class AppViewerE2eTest : public AppE2eTest {
  protected:
    static constexpr int host_width = 640;
    static constexpr int host_height = 480;

    // Starts the host's display and the CLI host sharing it, and connects the app to it with
    // control; returns once the active session's screen view shows.
    void connectWithControl() {
        auto xvfb = find_program("Xvfb");
        const auto size = std::to_string(host_width) + "x" + std::to_string(host_height);
        auto started = XServer::start(
            {xvfb->string(), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"},
            dir_.path() / "host-xvfb.log");
        ASSERT_TRUE(started) << started.error();
        host_server_.emplace(std::move(*started));
        presses_.emplace(host_server_->display());
        peer_ = std::make_unique<LineProcess>(
            std::vector<std::string>{VARNIK_CLI, "host", "--no-stun", "--name", "CliHost",
                                     "--share"},
            std::vector<std::string>{"HOME=" + (dir_.path() / "viewer-home").string(),
                                     "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                     "DISPLAY=" + host_server_->display()});
        auto invite = peer_line("invite code: ");
        ASSERT_TRUE(invite) << peer_->output();

        click(QStringLiteral("home-connect-card"));
        click(QStringLiteral("invite-field"));
        type(*invite);
        click(QStringLiteral("connect-button"));
        ASSERT_TRUE(peer_line("viewer \"")) << peer_->output();
        peer_->send_line("y");  // admit
        peer_->send_line("y");  // with control
        peer_->send_line("y");  // the clipboard, should the app ask for it
        peer_->send_line("y");  // files
        ASSERT_TRUE(peer_line("sharing the screen")) << peer_->output();
        ASSERT_TRUE(eventually([&] { return activeView() != nullptr; }));
        QQuickItem* router = item(QStringLiteral("app-router"));
        ASSERT_TRUE(eventually([&] { return router && !router->property("busy").toBool(); }));
    }

    void TearDown() override {
        AppE2eTest::TearDown();
        presses_.reset();
        host_server_.reset();
    }

    // The screen view of the active session (the one shown while connecting takes no input).
    QQuickItem* activeView() {
        QQuickItem* active = item(QStringLiteral("remote-screen"));
        return active ? find_item(active, QStringLiteral("screen-view")) : nullptr;
    }

    // Where the view draws the host's picture, in its own coordinates; empty before the first.
    static QRectF pictureRect(QQuickItem* view) {
        QRectF rect;
        QMetaObject::invokeMethod(view, "pictureRect", Q_RETURN_ARG(QRectF, rect));
        return rect;
    }

    std::optional<XServer> host_server_;
    // What reaches the host's display.
    std::optional<PressRecorder> presses_;
};

// A click and typed letters in the app's screen view land on the host's display.
TEST_F(AppViewerE2eTest, ViewerInTheAppControlsTheCliHostsDisplay) {
    connectWithControl();
    if (HasFatalFailure()) {
        return;
    }
    PressRecorder& presses = *presses_;
    const auto active_view = [&] { return activeView(); };

    // Until the host's first picture is shown the view has nothing to point into: click until
    // a click lands.
    ASSERT_TRUE(eventually([&] {
        QQuickItem* view = active_view();
        if (view == nullptr || view->width() <= 0) {
            return false;
        }
        const QPointF middle = view->mapToScene(QPointF(view->width(), view->height()) / 2);
        QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, middle.toPoint());
        QTest::qWait(200);
        presses.collect();
        return !presses.seen().empty();
    })) << peer_->output();
    const std::size_t clicks = presses.seen().size();
    type("ok");
    ASSERT_TRUE(eventually([&] {
        presses.collect();
        return presses.seen().size() >= clicks + 2;
    })) << "the host's display saw " << presses.seen().size() << " presses";
    std::vector<std::string> expected(clicks, "button 1");
    // Letters go by key position: o and k on a US keyboard (evdev keycodes).
    expected.insert(expected.end(), {"key 32", "key 45"});
    EXPECT_EQ(presses.seen(), expected);

    click(QStringLiteral("end-session-button"));
    EXPECT_TRUE(peer_line("closed")) << peer_->output();
}

// The host's 640 x 480 screen drawn enlarged in the app's 1280 x 720 window: a click at a point of
// the picture, made on the app's display as the user's mouse makes it, puts the host's pointer on
// the same point of its display.
TEST_F(AppViewerE2eTest, AClickOnTheEnlargedPictureLandsOnTheSamePointOfTheHost) {
    connectWithControl();
    if (HasFatalFailure()) {
        return;
    }
    OtherClient mouse(server_->display());
    ASSERT_TRUE(mouse.connected());
    QQuickItem* view = activeView();
    QRectF picture;
    ASSERT_TRUE(eventually([&] { return !(picture = pictureRect(view)).isEmpty(); }))
        << "no picture from the host";
    ASSERT_GT(picture.width(), host_width * 1.2) << "the picture is not enlarged";

    struct Spot {
        double x, y;
    };
    for (const Spot spot : {Spot{0.5, 0.5}, Spot{0.1, 0.2}, Spot{0.9, 0.75}, Spot{0.3, 0.95}}) {
        const QPoint in_scene =
            view->mapToScene(picture.topLeft() + QPointF(spot.x * picture.width(),
                                                         spot.y * picture.height()))
                .toPoint();
        mouse.click(window_->mapToGlobal(in_scene));
        // The host's pixel under the (whole) pixel of the window that was clicked.
        const QPointF clicked = view->mapFromScene(QPointF(in_scene)) - picture.topLeft();
        const QPointF expected(clicked.x() / picture.width() * host_width,
                               clicked.y() / picture.height() * host_height);
        std::optional<QPoint> seen;
        EXPECT_TRUE(eventually([&] {
            seen = presses_->pointer();
            return seen && std::abs(seen->x() - expected.x()) <= 1.0 &&
                   std::abs(seen->y() - expected.y()) <= 1.0;
        }, 20s)) << "clicked at " << spot.x << ", " << spot.y << " of the picture: expected "
                 << expected.x() << ", " << expected.y() << " on the host, the pointer is at "
                 << (seen ? std::to_string(seen->x()) + ", " + std::to_string(seen->y())
                          : std::string("(unknown)"));
    }
    // The pointer moves before the button goes down: the last press may still be on its way.
    EXPECT_TRUE(eventually([&] {
        presses_->collect();
        return presses_->seen().size() >= 4;
    }));
    EXPECT_EQ(presses_->seen(), std::vector<std::string>(4, "button 1"));
}

// Full screen with control holds the whole keyboard through an X keyboard grab: another client
// cannot take it, and Alt+Tab reaches the host instead of the desktop that keeps it. A long
// Escape leaves full screen and lets go; the host's screen going away lets go too.
TEST_F(AppViewerE2eTest, FullScreenWithControlHoldsTheKeyboard) {
    connectWithControl();
    if (HasFatalFailure()) {
        return;
    }
    OtherClient desktop(server_->display());
    ASSERT_TRUE(desktop.connected());
    QQuickItem* view = activeView();
    QQuickItem* remote = item(QStringLiteral("remote-screen"));
    ASSERT_NE(remote, nullptr);
    QRectF picture;
    ASSERT_TRUE(eventually([&] { return !(picture = pictureRect(view)).isEmpty(); }));
    desktop.click(window_->mapToGlobal(view->mapToScene(picture.center()).toPoint()));
    ASSERT_TRUE(eventually([&] { return view->hasActiveFocus(); }));
    const auto host_keys = [&] {
        presses_->collect();
        std::vector<std::string> keys;
        for (const std::string& press : presses_->seen()) {
            if (press.starts_with("key ")) {
                keys.push_back(press);
            }
        }
        return keys;
    };
    const auto grabbed = [&] { return view->property("keyboardGrabbed").toBool(); };

    // In a window the keyboard is free and Alt+Tab is the desktop's: only Alt reaches the host.
    EXPECT_FALSE(grabbed());
    EXPECT_EQ(desktop.grabKeyboard(), XCB_GRAB_STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return view->hasActiveFocus(); }));
    desktop.altTab();
    EXPECT_TRUE(eventually([&] { return desktop.altTabs() == 1; }, 20s));
    EXPECT_TRUE(eventually([&] { return host_keys().size() == 1; }, 20s));
    ASSERT_TRUE(eventually([&] { return view->hasActiveFocus(); }));

    click(QStringLiteral("full-screen-toggle"));
    ASSERT_TRUE(eventually([&] { return grabbed(); }, 20s)) << "full screen without the grab";
    EXPECT_TRUE(remote->property("fullScreen").toBool());
    EXPECT_EQ(desktop.grabKeyboard(), XCB_GRAB_STATUS_ALREADY_GRABBED);
    desktop.altTab();
    EXPECT_TRUE(eventually([&] { return host_keys().size() == 3; }, 20s));
    EXPECT_EQ(host_keys(), (std::vector<std::string>{"key 64", "key 64", "key 23"}));
    EXPECT_EQ(desktop.altTabs(), 1) << "Alt+Tab reached the desktop through the grab";

    // Escape held down, with the display's own key repeat, leaves full screen; the host gets
    // none of it.
    desktop.key(OtherClient::escape, true);
    EXPECT_TRUE(eventually([&] { return !remote->property("fullScreen").toBool(); }, 20s));
    desktop.key(OtherClient::escape, false);
    EXPECT_TRUE(eventually([&] { return !grabbed(); }));
    EXPECT_EQ(desktop.grabKeyboard(), XCB_GRAB_STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return view->hasActiveFocus(); }));
    desktop.altTab();
    EXPECT_TRUE(eventually([&] { return desktop.altTabs() == 2; }, 20s));
    EXPECT_TRUE(eventually([&] { return host_keys().size() == 4; }, 20s));
    EXPECT_EQ(host_keys(), (std::vector<std::string>{"key 64", "key 64", "key 23", "key 64"}));

    // Full screen again; the host stops sharing and the grab goes with its screen.
    ASSERT_TRUE(eventually([&] { return view->hasActiveFocus(); }));
    click(QStringLiteral("full-screen-toggle"));
    ASSERT_TRUE(eventually([&] { return grabbed(); }, 20s));
    EXPECT_EQ(desktop.grabKeyboard(), XCB_GRAB_STATUS_ALREADY_GRABBED);
    peer_->send_line("/stop");
    EXPECT_TRUE(eventually([&] { return desktop.grabKeyboard() == XCB_GRAB_STATUS_SUCCESS; }))
        << "the keyboard is still held after the host's screen went away";
}

// Closing the window as the user does, in every phase of a host session, with and without the
// screen shared: the program's event loop ends as the runner's does, then the app goes. The
// session must end in order before anything is torn down: the CLI viewer is told (a Bye, not a
// lost connection) and the process neither crashes now nor at its exit.
enum class ClosePhase { home, waiting, approval, active, sharing, sharingRestored };

class AppCloseTest : public AppE2eTest, public ::testing::WithParamInterface<ClosePhase> {
  protected:
    // Closes the window; returns when the program's event loop has ended, as the runner's does.
    void closeWindow() {
        QTimer::singleShot(0, window_, [this] { window_->close(); });
        QApplication::exec();
    }
};

TEST_P(AppCloseTest, ClosingTheWindowEndsTheSessionInOrder) {
    const ClosePhase phase = GetParam();
    if (phase != ClosePhase::home) {
        click(QStringLiteral("home-share-card"));
        ASSERT_TRUE(eventually([&] { return item(QStringLiteral("invite-card")) != nullptr; }));
    }
    if (phase >= ClosePhase::approval) {
        startViewer();
        if (HasFatalFailure()) {
            return;
        }
    }
    if (phase >= ClosePhase::active) {
        // Approving shares the screen at once unless the host says not now.
        if (phase == ClosePhase::active) {
            click(QStringLiteral("share-now-switch"));
        }
        click(QStringLiteral("approve-button"));
        ASSERT_TRUE(peer_line("active with ")) << peer_->output();
        ASSERT_TRUE(eventually([&] { return item(QStringLiteral("active-view")) != nullptr; }));
    }
    if (phase >= ClosePhase::sharing) {
        ASSERT_TRUE(peer_line("screen: ")) << peer_->output();
        // Sharing hides the window to the notification area.
        ASSERT_TRUE(eventually([&] { return window_->windowState() == Qt::WindowMinimized; }));
    }
    if (phase == ClosePhase::sharingRestored) {
        // What a press on the notification-area icon does; sharing goes on.
        QObject* controller = window_->property("windowController").value<QObject*>();
        ASSERT_NE(controller, nullptr);
        QMetaObject::invokeMethod(controller, "restoreFromTray");
        ASSERT_TRUE(eventually(
            [&] { return window_->isVisible() && window_->windowState() != Qt::WindowMinimized; }));
        EXPECT_TRUE(item(QStringLiteral("sharing-banner")) != nullptr);
    }

    closeWindow();
    app_.reset();
    window_ = nullptr;

    if (peer_) {
        // Told at once, not left to notice a silent peer after the idle limit. A request still
        // waiting for approval is refused by a host that goes away.
        auto closed = peer_line("closed");
        ASSERT_TRUE(closed) << peer_->output();
        if (phase == ClosePhase::approval) {
            EXPECT_NE(closed->find("CONN_PEER_REJECTED"), std::string::npos) << *closed;
        } else {
            EXPECT_EQ(*closed, "") << "the viewer should see a normal end: " << *closed;
        }
        std::optional<int> exit_code;
        EXPECT_TRUE(
            eventually([&] { return (exit_code = peer_->wait_for_exit(0ms)).has_value(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, AppCloseTest,
                         ::testing::Values(ClosePhase::home, ClosePhase::waiting,
                                           ClosePhase::approval, ClosePhase::active,
                                           ClosePhase::sharing, ClosePhase::sharingRestored),
                         [](const ::testing::TestParamInfo<ClosePhase>& info) {
                             switch (info.param) {
                                 case ClosePhase::home:
                                     return "home";
                                 case ClosePhase::waiting:
                                     return "waiting";
                                 case ClosePhase::approval:
                                     return "approval";
                                 case ClosePhase::active:
                                     return "active";
                                 case ClosePhase::sharing:
                                     return "sharing";
                                 case ClosePhase::sharingRestored:
                                     return "sharingRestored";
                             }
                             return "unknown";
                         });

// The CLI viewer ending the session itself ("/quit": a Bye), during the number check and once
// active. The host reads what happened in its language: the viewer left, not a lost connection.
struct PeerEnd {
    const char* name;
    bool approve;
    // The catalogue context and English text of what the host must show.
    const char* context;
    const char* text;
};

class AppPeerEndTest : public AppE2eTest, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(AppPeerEndTest, TheHostReadsThatTheViewerEnded) {
    const PeerEnd& end = GetParam();
    click(QStringLiteral("home-share-card"));
    startViewer();
    if (HasFatalFailure()) {
        return;
    }
    if (end.approve) {
        click(QStringLiteral("share-now-switch"));
        click(QStringLiteral("approve-button"));
        ASSERT_TRUE(peer_line("active with ")) << peer_->output();
        ASSERT_TRUE(eventually([&] { return item(QStringLiteral("active-view")) != nullptr; }));
    }

    peer_->send_line("/quit");
    ASSERT_TRUE(peer_line("closed")) << peer_->output();
    QString shown;
    const QString expected = QCoreApplication::translate(end.context, end.text);
    EXPECT_TRUE(eventually([&] {
        QQuickItem* text = item(QStringLiteral("session-ended-text"));
        shown = text ? shown_text(text) : QString();
        return shown == expected;
    })) << "shown: "
        << shown.toStdString() << "\nexpected: " << expected.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, AppPeerEndTest,
    ::testing::Values(PeerEnd{"numberCheck", false, "SessionEnd",
                              "The viewer withdrew the request or lost the connection."},
                      PeerEnd{"active", true, "SessionEndedView", "The session has ended."}),
    [](const ::testing::TestParamInfo<PeerEnd>& info) { return std::string(info.param.name); });

}  // namespace
