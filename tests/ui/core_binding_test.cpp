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
    auto foreign = CoreLibrary::load(QStringLiteral("libz.so.1"));
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(
        foreign.error().contains(QStringLiteral("lacks the function varnik_api_fingerprint")))
        << foreign.error().toStdString();
}

TEST_F(CoreBindingTest, TheDevelopmentBuildIsPreferredWhenItExists) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    EXPECT_EQ(locateCoreLibrary(QDir(root.path())), QStringLiteral("varnik_ffi"));

    const QString dev = QDir(root.path()).filePath(QStringLiteral(VARNIK_FFI_DEV_DIR));
    ASSERT_TRUE(QDir().mkpath(dev));
    const QString file = QDir(dev).filePath(QStringLiteral(VARNIK_FFI_FILE_NAME));
    ASSERT_TRUE(QFile::link(QStringLiteral(VARNIK_FFI_PATH), file));
    EXPECT_EQ(locateCoreLibrary(QDir(root.path())), file);
}

// Started in another folder (the host service starts the app in the user's home), the app finds
// the development build's core library from its own folder.
TEST_F(CoreBindingTest, FromAnotherFolderTheProgramsFolderLeadsToTheDevelopmentBuild) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString found =
        locateCoreLibrary(QDir(elsewhere.path()), QDir(QStringLiteral(VARNIK_RUNNER_DIR)));
    EXPECT_EQ(QFileInfo(found).canonicalFilePath(),
              QFileInfo(QStringLiteral(VARNIK_FFI_PATH)).canonicalFilePath());
    EXPECT_EQ(locateCoreLibrary(QDir(elsewhere.path()), QDir(elsewhere.path())),
              QStringLiteral("varnik_ffi"));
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
