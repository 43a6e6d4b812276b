// Hosting by itself, as an app started by the host service does: the invite file and the
// session that follows the last one, with fake data sources under the real controllers.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "core/providers.hpp"
#include "fake_data_sources.hpp"
#include "features/connection/data/invite_file.hpp"
#include "features/connection/presentation/unattended_hosting.hpp"

namespace varnik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSessionDataSource;
using testing::FakeUnattendedDataSource;

// Qt allows one QCoreApplication per process, so the first call builds it and later calls return
// that same object. argc and argv are static because Qt keeps referring to them for as long as the
// application lives. The object is never deleted, so its destructor does not run at exit.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "app_unattended_hosting_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Nullopt means the file could not be opened and an empty string that it holds nothing, so a
// missing invite file never compares equal to an expected code or to an empty file.
std::optional<std::string> read(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the event loop until `done` holds or a generous cap passes.
bool processEventsUntil(const std::function<bool()>& done) {
    QDeadlineTimer cap(30'000);
    // The condition is asked before the cap, so one that already holds returns true without
    // running any event, and one met during the last round still counts.
    while (!done()) {
        if (cap.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// The fakes are shared between the fixture and the providers: a test sends session events through
// the same object the real controllers listen to, and reads the calls they made from it.
class UnattendedHostingTest : public ::testing::Test {
  protected:
    UnattendedHostingTest()
        : session(std::make_shared<FakeSessionDataSource>()),
          unattended(std::make_shared<FakeUnattendedDataSource>()),
          providers({.sessionDataSource = session,
                     .unattendedDataSource = unattended,
                     .deviceName = QStringLiteral("host")}) {
        application();
    }

    // The keeper over the controllers, with unattended access on or off as it is then.
    UnattendedHosting& keeper(bool enabled) {
        // Set before the keeper is built, so whatever it reads while being built is already the
        // value the test chose.
        unattended->enabled = enabled;
        hosting = std::make_unique<UnattendedHosting>(**providers.sessionController(),
                                                      **providers.unattendedController(),
                                                      InviteFile(folder()), 0ms);
        return *hosting;
    }

    SessionController& controller() { return **providers.sessionController(); }
    // The fixture does not create this folder, only its parent, so the code that writes the invite
    // has to make it.
    fs::path folder() const { return fs::path(dir.path().toStdString()) / "Varnik"; }
    fs::path inviteFile() const { return folder() / "invite.txt"; }
    // Counts every start, the test's own controller().startHost() included: a test that starts
    // once sees 2 after the first automatic restart.
    int hostStarts() const { return int(session->calls.count(QStringLiteral("startHost"))); }

    QTemporaryDir dir;
    std::shared_ptr<FakeSessionDataSource> session;
    std::shared_ptr<FakeUnattendedDataSource> unattended;
    Providers providers;
    // Declared last so that it is destroyed first, while the controllers it was built over and the
    // temporary folder still exist.
    std::unique_ptr<UnattendedHosting> hosting;
};

// Walks one keeper through three sessions: one used by a viewer, one whose code expires, and one
// ended by stop(). Events are sent straight into the fake stream, and the file is checked right
// after each, with no event loop round between, so writing and removing it must happen while the
// event is being handled.
TEST_F(UnattendedHostingTest, HostsAgainAfterEachSessionWithTheCodeInTheFile) {
    auto& k = keeper(true);
    EXPECT_TRUE(k.hostsAtStart());
    // As the host screen does when it opens.
    controller().startHost();
    session->stream().send(InviteReady{QStringLiteral("HD1first")});
    EXPECT_EQ(read(inviteFile()), "HD1first\n");
    struct stat info {};
    ASSERT_EQ(::stat(inviteFile().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0600
    // is read and write for the owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "readable by its owner only";

    // A viewer with the password: connecting uses the code up, admission shares the screen.
    session->stream().send(SessionConnecting{});
    EXPECT_FALSE(fs::exists(inviteFile())) << "a used code is not left in the file";
    session->stream().send(SessionActive{QStringLiteral("Viewer"), {SessionPermission::view}});
    // No AwaitingApproval came before SessionActive, which is what tells this viewer from one
    // approved by hand; only then does sharing start without the host screen.
    EXPECT_EQ(session->calls.count(QStringLiteral("screenShareStart")), 1);
    session->completeAll();
    session->stream().send(TextReceived{QStringLiteral("hi")});
    EXPECT_EQ(session->calls.count(QStringLiteral("screenShareStart")), 1) << "once a session";

    // The viewer leaves: a new session with a new code.
    session->stream().send(SessionClosed{});
    // The restart may come from the event loop, so the test waits for it. The count is 2 because
    // the first start was the test's own.
    ASSERT_TRUE(processEventsUntil([&] { return hostStarts() == 2; }));
    session->stream().send(InviteReady{QStringLiteral("HD1second")});
    EXPECT_EQ(read(inviteFile()), "HD1second\n");

    // The invite expires unused: again.
    session->stream().send(SessionClosed{QStringLiteral("CONN_CODE_EXPIRED")});
    // The expired code must be gone at once, before the next session has a new one to put in its
    // place.
    EXPECT_FALSE(fs::exists(inviteFile()));
    ASSERT_TRUE(processEventsUntil([&] { return hostStarts() == 3; }));
    session->stream().send(InviteReady{QStringLiteral("HD1third")});
    EXPECT_EQ(read(inviteFile()), "HD1third\n");

    k.stop();
    EXPECT_FALSE(fs::exists(inviteFile())) << "removed when hosting stops";
    session->stream().send(SessionClosed{});
    // Two rounds, so that a restart queued by an event handled in the first round would still show
    // in the count.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(hostStarts(), 3) << "no session after stop";
}

// The same events as for a viewer with the password, except for AwaitingApproval in between. That
// one event must keep the keeper from starting the screen share.
TEST_F(UnattendedHostingTest, AViewerApprovedAtTheHostIsLeftToTheHostScreen) {
    keeper(true);
    controller().startHost();
    session->stream().send(InviteReady{QStringLiteral("HD1code")});
    session->stream().send(AwaitingApproval{QStringLiteral("Viewer"), QStringLiteral("123456")});
    session->stream().send(SessionActive{QStringLiteral("Viewer"), {SessionPermission::view}});
    EXPECT_EQ(session->calls.count(QStringLiteral("screenShareStart")), 0);
}

// With access off the keeper writes no file, shares nothing and starts nothing: the single start
// counted at the end is the test's own.
TEST_F(UnattendedHostingTest, WithoutUnattendedAccessTheAppIsLeftAlone) {
    auto& k = keeper(false);
    EXPECT_FALSE(k.hostsAtStart());
    controller().startHost();
    session->stream().send(InviteReady{QStringLiteral("HD1code")});
    EXPECT_FALSE(fs::exists(inviteFile()));
    session->stream().send(SessionActive{QStringLiteral("Viewer"), {SessionPermission::view}});
    session->stream().send(SessionClosed{});
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(hostStarts(), 1);
    EXPECT_EQ(session->calls.count(QStringLiteral("screenShareStart")), 0);
}

// Here the session ends through reset() and not through SessionClosed from the other side. The
// controller goes to idle, the code is withdrawn, and the count stays at 1 because leaving on
// purpose must not lead to a restart.
TEST_F(UnattendedHostingTest, LeavingTheHostScreenStopsHosting) {
    keeper(true);
    controller().startHost();
    session->stream().send(InviteReady{QStringLiteral("HD1code")});
    ASSERT_TRUE(fs::exists(inviteFile()));
    controller().reset();
    session->completeAll();
    EXPECT_EQ(controller().state().phase, SessionPhase::idle);
    EXPECT_FALSE(fs::exists(inviteFile()));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(hostStarts(), 1);
}

// Building the keeper is enough to remove a file left by an earlier run; no session has to start
// first.
TEST_F(UnattendedHostingTest, AStaleFileIsRemovedAtStart) {
    fs::create_directories(folder());
    std::ofstream(inviteFile()) << "HD1old\n";
    keeper(true);
    EXPECT_FALSE(fs::exists(inviteFile()));
}

TEST(InviteFile, AReaderSeesTheOldCodeOrTheNewWholeNeverAMix) {
    QTemporaryDir dir;
    // Neither folder exists yet, so the first write has to create both levels.
    InviteFile file(fs::path(dir.path().toStdString()) / "nested" / "Varnik");
    ASSERT_TRUE(file.write(QStringLiteral("HD1old")));
    // Opened before the second write but not read until after it. If write() changed the file in
    // place, this reader would find HD1new; it finds HD1old only when the new code arrives as a
    // separate file that takes over the name.
    std::ifstream reader(file.path());
    ASSERT_TRUE(file.write(QStringLiteral("HD1new")));
    std::string old;
    std::getline(reader, old);
    EXPECT_EQ(old, "HD1old") << "an open reader keeps the file it opened";
    EXPECT_EQ(read(file.path()), "HD1new\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.path().parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file left behind";
    file.remove();
    EXPECT_FALSE(fs::exists(file.path()));
    file.remove();  // none there: nothing happens
}

// Checks the order of choice: APPDATA, then XDG_DATA_HOME, then .local/share under HOME, and no
// folder when none is set. Each row unsets one more variable, so the next in order has to decide.
TEST(InviteFile, TheDataFolderIsTheCoresChoice) {
    struct Row {
        const char* appdata;
        const char* xdg;
        const char* home;
        std::optional<fs::path> folder;
    };
    const std::vector<Row> rows = {
        {"/a", "/x", "/h", fs::path("/a/Varnik")},
        {nullptr, "/x", "/h", fs::path("/x/Varnik")},
        {nullptr, nullptr, "/h", fs::path("/h/.local/share/Varnik")},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    // The variables belong to the whole process, so they are saved here and put back after the
    // loop. The check inside is an EXPECT, which lets the test go on to the restoring step even
    // when a row fails.
    const QByteArray saved[] = {qgetenv("APPDATA"), qgetenv("XDG_DATA_HOME"), qgetenv("HOME")};
    const char* names[] = {"APPDATA", "XDG_DATA_HOME", "HOME"};
    for (const auto& row : rows) {
        const char* values[] = {row.appdata, row.xdg, row.home};
        for (int i = 0; i < 3; ++i) {
            if (values[i]) {
                qputenv(names[i], values[i]);
            } else {
                qunsetenv(names[i]);
            }
        }
        EXPECT_EQ(InviteFile::dataFolder(), row.folder);
    }
    for (int i = 0; i < 3; ++i) {
        // qgetenv gives a null array for an unset variable and an empty one for a variable set to
        // nothing, so isNull puts back the right one of the two.
        if (saved[i].isNull()) {
            qunsetenv(names[i]);
        } else {
            qputenv(names[i], saved[i]);
        }
    }
}

}  // namespace
}  // namespace varnik::app
