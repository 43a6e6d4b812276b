// The binding to the core library: loading and checking varnik_ffi, and the way the core's
// callbacks reach the UI thread.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <array>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/ffi/core_library.hpp"
#include "core/ffi/ui_poster.hpp"
#include "features/connection/data/core_data_sources.hpp"

namespace varnik::app {
namespace {

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "core_binding_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the UI thread's event loop until `done` holds; false if it never does (a generous cap
// keeps a broken build from hanging the suite).
bool processEventsUntil(const std::function<bool()>& done) {
    QDeadlineTimer cap(30'000);
    while (!done()) {
        if (cap.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

class CoreBindingTest : public ::testing::Test {
  protected:
    void SetUp() override { application(); }
};

TEST_F(CoreBindingTest, WorkPostedFromAnotherThreadRunsOnTheUiThreadInOrder) {
    UiThreadQueue queue;
    std::vector<int> seen;
    bool onUiThread = true;
    constexpr int count = 2000;
    std::thread worker([&, poster = queue.poster()] {
        for (int i = 0; i < count; ++i) {
            poster->post([&, i] {
                onUiThread = onUiThread && QThread::currentThread() == application().thread();
                seen.push_back(i);
            });
        }
    });
    worker.join();
    EXPECT_TRUE(seen.empty()) << "nothing runs before the event loop does";
    ASSERT_TRUE(processEventsUntil([&] { return seen.size() == count; }));
    EXPECT_TRUE(onUiThread);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(seen[i], i);
    }
}

TEST_F(CoreBindingTest, WorkPostedAfterTheQueueIsGoneIsDropped) {
    bool ran = false;
    std::shared_ptr<UiPoster> poster;
    {
        UiThreadQueue queue;
        poster = queue.poster();
        poster->post([&] { ran = true; });  // queued, then removed with the receiver
    }
    poster->post([&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST_F(CoreBindingTest, LoadsTheBuiltLibraryAndChecksItsFingerprint) {
    auto core = CoreLibrary::load(QStringLiteral(VARNIK_FFI_PATH));
    ASSERT_TRUE(core) << core.error().toStdString();
    EXPECT_EQ((*core)->api().api_fingerprint(), builtApiFingerprint());
    EXPECT_EQ(CoreInfoCoreDataSource((*core)->api()).coreVersion(), QStringLiteral("0.1.0+proto"));

    auto other = CoreLibrary::load(QStringLiteral(VARNIK_FFI_PATH), builtApiFingerprint() ^ 1u);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().contains(QStringLiteral("does not match this app")))
        << other.error().toStdString();
}

TEST_F(CoreBindingTest, AMissingOrForeignLibraryFailsStartUpWithAReason) {
    auto missing = CoreLibrary::load(QStringLiteral("/nonexistent/libvarnik_ffi.so"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().startsWith(QStringLiteral("The core library could not be loaded")));

    // A shared library that is not varnik_ffi: the first function it lacks is named.
    auto foreign = CoreLibrary::load(QStringLiteral(VARNIK_PLANTED_PATH));
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(
        foreign.error().contains(QStringLiteral("lacks the function varnik_api_fingerprint")))
        << foreign.error().toStdString();

    // A bare name would go to the loader's search; it is not even tried.
    auto bare = CoreLibrary::load(QStringLiteral("libz.so.1"));
    ASSERT_FALSE(bare);
    EXPECT_TRUE(bare.error().contains(QStringLiteral("is not an absolute path")))
        << bare.error().toStdString();
}

QString canonical(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

// The program's folder decides, in order: the build it belongs to, beside it, its ../lib/varnik.
TEST_F(CoreBindingTest, TheLibraryIsLookedUpFromTheProgramsFolderInOrder) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir program(root.filePath(QStringLiteral("build/app/runner")));
    ASSERT_TRUE(QDir().mkpath(program.path()));
    const QString file = QStringLiteral(VARNIK_FFI_FILE_NAME);
    const QString build = program.filePath(QStringLiteral(VARNIK_FFI_FROM_PROGRAM_DIR "/") + file);
    const QString beside = program.filePath(file);
    const QString installed = program.filePath(QStringLiteral("../lib/varnik/") + file);

    auto none = locateCoreLibrary(program, {});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().contains(QStringLiteral("was not found next to the app")))
        << none.error().toStdString();

    // Each copy added in turn outranks those added before it.
    for (const QString& path : {installed, beside, build}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_TRUE(QFile::link(QStringLiteral(VARNIK_FFI_PATH), path));
        const auto found = locateCoreLibrary(program, {});
        ASSERT_TRUE(found) << found.error().toStdString();
        EXPECT_EQ(*found, QDir::cleanPath(path));
        EXPECT_TRUE(QDir::isAbsolutePath(*found));
    }

    // The runner of this build finds this build's library.
    const auto runner = locateCoreLibrary(QDir(QStringLiteral(VARNIK_RUNNER_DIR)), {});
    ASSERT_TRUE(runner) << runner.error().toStdString();
    EXPECT_EQ(canonical(*runner), canonical(QStringLiteral(VARNIK_FFI_PATH)));
}

// The folder the app is started in may belong to someone else (a shared or world-writable one):
// a library put there under the core library's name, at the path a development build keeps it
// and under the bare name, is never loaded, also not through a relative VARNIK_CORE_LIBRARY.
TEST_F(CoreBindingTest, ALibraryPlantedInTheCurrentFolderIsNeverLoaded) {
    QTemporaryDir planted;
    QTemporaryDir scratch;
    ASSERT_TRUE(planted.isValid() && scratch.isValid());
    const QDir folder(planted.path());
    const QString atDevelopmentPath =
        folder.filePath(QStringLiteral(VARNIK_FFI_DEV_DIR "/" VARNIK_FFI_FILE_NAME));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(atDevelopmentPath).absolutePath()));
    for (const QString& path : {atDevelopmentPath,
                                folder.filePath(QStringLiteral(VARNIK_FFI_FILE_NAME)),
                                folder.filePath(QStringLiteral("varnik_ffi"))}) {
        ASSERT_TRUE(QFile::copy(QStringLiteral(VARNIK_PLANTED_PATH), path)) << path.toStdString();
    }
    const QString marker = QDir(scratch.path()).filePath(QStringLiteral("planted-ran"));
    ASSERT_TRUE(qputenv("VARNIK_TEST_PLANTED_MARKER", marker.toLocal8Bit()));

    const QString started = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(planted.path()));
    struct Restore {
        QString folder;
        ~Restore() {
            QDir::setCurrent(folder);
            qunsetenv(coreLibraryVariable);
            qunsetenv("VARNIK_TEST_PLANTED_MARKER");
        }
    } restore{started};

    // As the app starts: from its own folder, nothing in the environment.
    qunsetenv(coreLibraryVariable);
    auto core = loadCoreLibrary(QDir(QStringLiteral(VARNIK_RUNNER_DIR)));
    EXPECT_FALSE(QFile::exists(marker)) << "the planted library ran";
    ASSERT_TRUE(core) << core.error().toStdString();
    EXPECT_EQ(canonical((*core)->fileName()), canonical(QStringLiteral(VARNIK_FFI_PATH)));

    // A relative override would name the planted copy from here; it is refused, not resolved.
    for (const char* relative : {VARNIK_FFI_DEV_DIR "/" VARNIK_FFI_FILE_NAME, VARNIK_FFI_FILE_NAME,
                                 "./" VARNIK_FFI_FILE_NAME}) {
        ASSERT_TRUE(qputenv(coreLibraryVariable, relative));
        auto refused = loadCoreLibrary(QDir(QStringLiteral(VARNIK_RUNNER_DIR)));
        EXPECT_FALSE(QFile::exists(marker)) << "the planted library ran for " << relative;
        ASSERT_FALSE(refused) << relative;
        EXPECT_TRUE(refused.error().contains(QStringLiteral("must name the core library by an "
                                                            "absolute path")))
            << refused.error().toStdString();
    }

    // An absolute override is taken as it is: here it names the planted copy, which runs (what
    // shows that the marker would have told) and is then refused as not being the core.
    ASSERT_TRUE(qputenv(coreLibraryVariable, atDevelopmentPath.toLocal8Bit()));
    auto overridden = loadCoreLibrary(QDir(QStringLiteral(VARNIK_RUNNER_DIR)));
    ASSERT_FALSE(overridden);
    EXPECT_TRUE(overridden.error().contains(QStringLiteral("lacks the function")))
        << overridden.error().toStdString();
    EXPECT_TRUE(QFile::exists(marker));
}

TEST_F(CoreBindingTest, ACommandWithoutASessionCompletesOnTheUiThreadWithConnLost) {
    auto core = CoreLibrary::load(QStringLiteral(VARNIK_FFI_PATH));
    ASSERT_TRUE(core);
    UiThreadQueue queue;
    SessionCoreDataSource source((*core)->api(), queue.poster());

    std::vector<QString> outcomes;
    bool onUiThread = true;
    const auto record = [&](const Outcome& outcome) {
        onUiThread = onUiThread && QThread::currentThread() == application().thread();
        outcomes.push_back(outcome ? QStringLiteral("ok") : *outcome.error().code);
    };
    source.sendText(QStringLiteral("hello"), record);
    source.approve({SessionPermission::view}, record);
    source.close(record);
    EXPECT_TRUE(outcomes.empty()) << "completions never run inside the call";
    ASSERT_TRUE(processEventsUntil([&] { return outcomes.size() == 3; }));
    EXPECT_TRUE(onUiThread);
    EXPECT_EQ(outcomes, std::vector<QString>(3, QStringLiteral("CONN_LOST")));
}

TEST(CoreUpdateConversion, EveryKindBecomesItsEventWithItsFields) {
    const VarnikPermissionBits bits{1, 2, 4, 8};
    const auto str = [](const char* s) { return VarnikStr{s, std::strlen(s)}; };

    VarnikSessionUpdate active{};
    active.kind = VARNIK_UPDATE_ACTIVE;
    active.u.active = {str("Desk"), 1 | 8};
    const auto a = std::get<SessionActive>(toSessionEvent(active, bits));
    EXPECT_EQ(a.peerName, QStringLiteral("Desk"));
    EXPECT_EQ(a.permissions, (PermissionSet{SessionPermission::view, SessionPermission::files}));

    VarnikSessionUpdate closed{};
    closed.kind = VARNIK_UPDATE_CLOSED;
    EXPECT_FALSE(std::get<SessionClosed>(toSessionEvent(closed, bits)).reason);
    closed.u.closed.reason = str("CONN_TIMEOUT");
    EXPECT_EQ(std::get<SessionClosed>(toSessionEvent(closed, bits)).reason,
              QStringLiteral("CONN_TIMEOUT"));

    const std::uint8_t jpeg[] = {0xff, 0xd8, 0x00, 0xd9};
    VarnikSessionUpdate frame{};
    frame.kind = VARNIK_UPDATE_SCREEN_FRAME;
    frame.u.screen_frame = {1920, 1080, 0, 128, {jpeg, sizeof jpeg}};
    const auto f = std::get<ScreenFrame>(toSessionEvent(frame, bits));
    EXPECT_EQ(f.jpeg, QByteArray(reinterpret_cast<const char*>(jpeg), sizeof jpeg));
    EXPECT_EQ(f.jpeg.constData() == reinterpret_cast<const char*>(jpeg), false) << "copied";
    EXPECT_EQ((std::array{f.frameWidth, f.frameHeight, f.x, f.y}),
              (std::array<std::uint32_t, 4>{1920, 1080, 0, 128}));

    VarnikSessionUpdate finished{};
    finished.kind = VARNIK_UPDATE_FILE_FINISHED;
    finished.u.file_finished = {6, false, str("/home/u/Downloads/a (1).txt")};
    const auto done = std::get<FileTransferFinished>(toSessionEvent(finished, bits));
    EXPECT_EQ(done.id, 6u);
    EXPECT_EQ(done.path, QStringLiteral("/home/u/Downloads/a (1).txt"));

    VarnikSessionUpdate text{};
    text.kind = VARNIK_UPDATE_TEXT;
    text.u.text.text = str("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85");  // UTF-8 "سلام"
    EXPECT_EQ(std::get<TextReceived>(toSessionEvent(text, bits)).text,
              QString::fromUtf8("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"));
}

TEST(CorePermissionMask, ConvertsThroughTheCoresBits) {
    // Bits that differ from the usual 1, 2, 4, 8 show the conversion reads them.
    const VarnikPermissionBits bits{16, 1, 64, 2};
    const PermissionSet all{SessionPermission::view, SessionPermission::control,
                            SessionPermission::clipboard, SessionPermission::files};
    EXPECT_EQ(permissionsToMask(all, bits), 16 | 1 | 64 | 2);
    EXPECT_EQ(permissionsFromMask(16 | 2, bits),
              (PermissionSet{SessionPermission::view, SessionPermission::files}));
    EXPECT_EQ(permissionsFromMask(4 | 8, bits), PermissionSet{}) << "unknown bits are ignored";
}

}  // namespace
}  // namespace varnik::app
