// One app per user and data folder: the local socket a first start listens on, what a second
// start does with it, and the runner started twice for real.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "gui_test_support.hpp"
#include "single_instance.hpp"

namespace varnik::runner {
namespace {

using namespace std::chrono_literals;

// A name no other test or user shares.
QString uniqueName(const char* what) {
    return instanceName(QStringLiteral("test-%1-%2").arg(::getpid()).arg(QLatin1String(what)),
                        QDir::tempPath());
}

bool reachable(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    return socket.waitForConnected(1000);
}

TEST(SingleInstanceName, DependsOnTheUserAndTheDataFolder) {
    const QString name = instanceName(QStringLiteral("1000"), QStringLiteral("/home/a/.local/share"));
    EXPECT_TRUE(name.startsWith(QStringLiteral("varnik-")));
    EXPECT_EQ(name, instanceName(QStringLiteral("1000"), QStringLiteral("/home/a/.local/share/")))
        << "the same folder written differently";
    EXPECT_NE(name, instanceName(QStringLiteral("1001"), QStringLiteral("/home/a/.local/share")));
    EXPECT_NE(name, instanceName(QStringLiteral("1000"), QStringLiteral("/home/b/.local/share")));
}

// The first instance runs its event loop on a thread of its own, as it would in its own process,
// while this thread makes later starts, which block until they are answered.
TEST(SingleInstance, ALaterStartRaisesTheFirstAndEnds) {
    app::testing::guiApplication();
    const QString name = uniqueName("raise");
    auto first = SingleInstance::claim(name, 1s);
    ASSERT_TRUE(first.has_value()) << "nobody else holds the name";
    std::atomic<int> raised = 0;
    QObject::connect(first->get(), &SingleInstance::raiseRequested, first->get(),
                     [&raised] { ++raised; }, Qt::DirectConnection);
    QThread thread;
    (*first)->moveToThread(&thread);
    thread.start();

    for (int start = 1; start <= 2; ++start) {
        EXPECT_FALSE(SingleInstance::claim(name, 5s).has_value()) << "start " << start;
        EXPECT_EQ(raised.load(), start);
    }

    // A start that only asks whether an instance runs (the host service's) leaves it in place.
    EXPECT_FALSE(SingleInstance::claim(name, 5s, false).has_value());
    EXPECT_EQ(raised.load(), 2);

    // A stranger that connects and sends something else is dropped without a raise.
    QLocalSocket stranger;
    stranger.connectToServer(name);
    ASSERT_TRUE(stranger.waitForConnected(5000));
    stranger.write(QByteArray(100, 'x'));
    ASSERT_TRUE(stranger.waitForBytesWritten(5000));
    EXPECT_TRUE(stranger.state() == QLocalSocket::UnconnectedState ||
                stranger.waitForDisconnected(5000));
    EXPECT_EQ(raised.load(), 2);

    QMetaObject::invokeMethod(first->get(), [&first] { first->reset(); },
                              Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    // With the first instance gone, the next start is the instance.
    auto next = SingleInstance::claim(name, 1s);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(reachable(name));
}

// An instance that crashed leaves its socket file behind; nobody answers on it.
TEST(SingleInstance, TakesOverASocketLeftBehind) {
    app::testing::guiApplication();
    const QString name = uniqueName("stale");
    const QByteArray path = QDir(QDir::tempPath()).filePath(name).toLocal8Bit();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(std::size_t(path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);  // bound, never listening, file left: what a killed process leaves
    ASSERT_TRUE(QFile::exists(QString::fromLocal8Bit(path)));
    ASSERT_FALSE(reachable(name));

    auto instance = SingleInstance::claim(name, 1s);
    ASSERT_TRUE(instance.has_value()) << "a dead socket is not a running app";
    EXPECT_TRUE(reachable(name));
}

// A first start still loading its screens has not run its event loop, so it cannot answer yet.
// A later start must still end, and must leave the first one's socket in place.
TEST(SingleInstance, AFirstStartThatCannotAnswerYetIsStillTheInstance) {
    app::testing::guiApplication();
    const QString name = uniqueName("busy");
    auto first = SingleInstance::claim(name, 1s);
    ASSERT_TRUE(first.has_value());
    // No events are processed from here on: the first instance never reads the request.
    EXPECT_FALSE(SingleInstance::claim(name, 300ms).has_value());
    EXPECT_FALSE(SingleInstance::claim(name, 300ms, false).has_value());
    EXPECT_TRUE(reachable(name)) << "the later start took the first one's socket";
}

// The runner itself, offscreen, with a data folder of the test's own.
class Runner {
  public:
    explicit Runner(const QString& home) {
        process_.setProgram(QStringLiteral(VARNIK_RUNNER));
        // The program finds the core library of this build from the source tree's root.
        process_.setWorkingDirectory(QStringLiteral(VARNIK_SOURCE_DIR));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        // Qt's and fontconfig's start-up allocations stay until exit; only the exit counts.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~Runner() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    QProcess& process() { return process_; }

  private:
    QProcess process_;
};

// Polls for up to a minute (a sanitized start on a loaded machine is slow).
bool eventually(const std::function<bool()>& done) {
    QDeadlineTimer cap(60'000);
    while (!done()) {
        if (cap.hasExpired()) {
            return false;
        }
        QThread::msleep(100);
    }
    return true;
}

TEST(SingleInstanceRunner, ASecondStartEndsAndACrashedFirstDoesNotBlockTheNext) {
    app::testing::guiApplication();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    const QString name =
        instanceName(QString::number(::getuid()), home + QStringLiteral("/data"));

    Runner first(home);
    ASSERT_TRUE(first.process().waitForStarted());
    ASSERT_TRUE(eventually([&] { return reachable(name); })) << "the first start listens";

    Runner second(home);
    ASSERT_TRUE(second.process().waitForStarted());
    ASSERT_TRUE(second.process().waitForFinished(60'000)) << "the second start kept running";
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_EQ(first.process().state(), QProcess::Running);

    // Killed, the first leaves its socket behind; a new start must still become the app.
    first.process().kill();
    ASSERT_TRUE(first.process().waitForFinished(10'000));
    Runner third(home);
    ASSERT_TRUE(third.process().waitForStarted());
    ASSERT_TRUE(eventually([&] { return reachable(name); })) << "the new start listens";
    EXPECT_EQ(third.process().state(), QProcess::Running);
}

}  // namespace
}  // namespace varnik::runner
