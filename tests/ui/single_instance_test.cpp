// One app per user and data folder: the local socket a first start listens on, what a second
// start does with it, and the runner started twice for real.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gui_test_support.hpp"
#include "single_instance.hpp"

namespace varnik::runner {
namespace {

using namespace std::chrono_literals;

// A socket path no other test or user shares, in a folder of this test's own.
QString uniqueName(const char* what) {
    static const QTemporaryDir folder;
    return QDir(folder.path())
        .filePath(instanceName(QStringLiteral("test-%1").arg(QLatin1String(what)),
                               QDir::tempPath()));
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
    const QByteArray path = name.toLocal8Bit();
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

// Whether the folder at `path` is open to others than its owner (nothing when it is not a folder
// of this user's own).
std::optional<bool> openToOthers(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    return (status.st_mode & 077) != 0;
}

bool makeFolder(const QString& path, mode_t mode) {
    const QByteArray native = QFile::encodeName(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && ::mkdir(native.constData(), mode) == 0 &&
           ::chmod(native.constData(), mode) == 0;
}

// The user nobody, whom the tests below play another user with (they need root to become it).
struct OtherUser {
    uid_t uid;
    gid_t gid;
};
std::optional<OtherUser> otherUser() {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) {
        return std::nullopt;
    }
    return OtherUser{entry->pw_uid, entry->pw_gid};
}

TEST(SingleInstanceFolder, IsTheUsersAloneWhereverItComesFrom) {
    enum class Runtime { own, unset, open, relative, foreign };
    enum class Existing { nothing, openOfOurs, foreign, link };
    enum class Where { runtime, data, nowhere };
    struct Case {
        const char* what;
        Runtime runtime;
        Existing existing;
        Where where;
    };
    const Case cases[] = {
        {"the user's runtime folder", Runtime::own, Existing::nothing, Where::runtime},
        {"no runtime folder", Runtime::unset, Existing::nothing, Where::data},
        {"a runtime folder others may enter", Runtime::open, Existing::nothing, Where::data},
        {"a relative runtime folder", Runtime::relative, Existing::nothing, Where::data},
        {"another user's runtime folder", Runtime::foreign, Existing::nothing, Where::data},
        {"an instance folder of ours left open", Runtime::unset, Existing::openOfOurs,
         Where::data},
        {"an instance folder of another user", Runtime::unset, Existing::foreign, Where::nowhere},
        {"a link in place of the instance folder", Runtime::own, Existing::link, Where::nowhere},
    };
    const auto other = otherUser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!other && (c.runtime == Runtime::foreign || c.existing == Existing::foreign)) {
            continue;  // needs root
        }
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString data = dir.filePath(QStringLiteral("data"));
        QString runtime = dir.filePath(QStringLiteral("runtime"));
        switch (c.runtime) {
            case Runtime::own:
                ASSERT_TRUE(makeFolder(runtime, 0700));
                break;
            case Runtime::unset:
                runtime.clear();
                break;
            case Runtime::open:
                ASSERT_TRUE(makeFolder(runtime, 0777));
                break;
            case Runtime::relative:
                runtime = QStringLiteral("runtime");
                break;
            case Runtime::foreign:
                ASSERT_TRUE(makeFolder(runtime, 0700));
                ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), other->uid, other->gid),
                          0);
                break;
        }
        const QString inRuntime = runtime + QStringLiteral("/varnik");
        const QString inData = data + QStringLiteral("/Varnik/instance");
        switch (c.existing) {
            case Existing::nothing:
                break;
            case Existing::openOfOurs:
                ASSERT_TRUE(makeFolder(inData, 0777));
                break;
            case Existing::foreign:
                ASSERT_TRUE(makeFolder(inData, 0700));
                ASSERT_EQ(::chown(QFile::encodeName(inData).constData(), other->uid, other->gid),
                          0);
                break;
            case Existing::link:
                ASSERT_TRUE(QFile::link(QDir::tempPath(), inRuntime));
                break;
        }

        const auto folder = instanceFolder(runtime, data);
        if (c.where == Where::nowhere) {
            ASSERT_FALSE(folder) << folder->toStdString();
            EXPECT_TRUE(folder.error().contains(QStringLiteral("cannot hold the instance socket")))
                << folder.error().toStdString();
            continue;
        }
        ASSERT_TRUE(folder) << folder.error().toStdString();
        EXPECT_EQ(folder->toStdString(),
                  (c.where == Where::runtime ? inRuntime : inData).toStdString());
        EXPECT_EQ(openToOthers(*folder), std::optional<bool>(false));
    }
}

// Where `path` is listened on: the user the listening process runs as.
std::optional<uid_t> listenerUser(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    ucred peer{};
    socklen_t size = sizeof(peer);
    const bool known =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return known ? std::optional(peer.uid) : std::nullopt;
}

// A child process that runs as another user; killed and reaped when this goes. The test process
// has threads, so the child calls nothing but system calls before it ends.
class ChildAsOtherUser {
  public:
    template <typename Body>
    ChildAsOtherUser(const OtherUser& user, Body body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
                ::setuid(user.uid) != 0) {
                ::_exit(90);
            }
            ::_exit(body());
        }
    }
    ~ChildAsOtherUser() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildAsOtherUser(const ChildAsOtherUser&) = delete;
    ChildAsOtherUser& operator=(const ChildAsOtherUser&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits for the child's end; its exit status, or -1 when it did not exit by itself.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return -1;
    }
    return fd;
}

// Another user's process listens where the app's socket goes (in a folder open to it, as a
// shared temporary folder was) and answers every connection as the app would. A start must not
// take it for the running app: it takes the name over and becomes the instance.
TEST(SingleInstance, AnotherUsersListenerIsNotTakenForTheRunningApp) {
    app::testing::guiApplication();
    const auto other = otherUser();
    if (!other) {
        GTEST_SKIP() << "playing another user needs root";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const QString name = QDir(dir.path()).filePath(QStringLiteral("varnik-squatted"));
    const QByteArray path = QFile::encodeName(name);
    ASSERT_LT(std::size_t(path.size()), sizeof(sockaddr_un::sun_path));

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ChildAsOtherUser squatter(*other, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 8) != 0) {
            return 91;
        }
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) {
            return 92;
        }
        for (;;) {
            const int connection = ::accept(fd, nullptr, nullptr);
            if (connection >= 0) {
                ::send(connection, "ok\n", 3, MSG_NOSIGNAL);
                ::close(connection);
            }
        }
    });
    ::close(ready[1]);
    ASSERT_TRUE(squatter.started());
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(listening) << "the other user's listener did not start";
    ASSERT_EQ(listenerUser(name), std::optional(other->uid));

    auto instance = SingleInstance::claim(name, 2s);
    ASSERT_TRUE(instance.has_value()) << "another user's listener was taken for the running app";
    EXPECT_EQ(listenerUser(name), std::optional(::geteuid())) << "the name was not taken over";
}

// The running app does nothing for a process of another user that reaches its socket (here made
// reachable on purpose): no raise and no answer. A start of its own user still raises it.
TEST(SingleInstance, TheRunningAppIgnoresAnotherUsersRequests) {
    app::testing::guiApplication();
    const auto other = otherUser();
    if (!other) {
        GTEST_SKIP() << "playing another user needs root";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = QDir(dir.path()).filePath(QStringLiteral("varnik-open"));
    auto first = SingleInstance::claim(name, 1s);
    ASSERT_TRUE(first.has_value());
    std::atomic<int> raised = 0;
    QObject::connect(first->get(), &SingleInstance::raiseRequested, first->get(),
                     [&raised] { ++raised; }, Qt::DirectConnection);
    QThread thread;
    (*first)->moveToThread(&thread);
    thread.start();
    struct Stop {
        std::optional<std::unique_ptr<SingleInstance>>& first;
        QThread& thread;
        ~Stop() {
            QMetaObject::invokeMethod(first->get(), [this] { first->reset(); },
                                      Qt::BlockingQueuedConnection);
            thread.quit();
            thread.wait();
        }
    } stop{first, thread};
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0777), 0);

    const QByteArray path = QFile::encodeName(name);
    // 0: the connection ended without an answer; 1: answered; 2: could not connect.
    ChildAsOtherUser stranger(*other, [&] {
        const int fd = connectTo(path.constData());
        if (fd < 0) {
            return 2;
        }
        ::send(fd, "raise\n", 6, MSG_NOSIGNAL);
        char answer[16];
        const ssize_t got = ::recv(fd, answer, sizeof(answer), 0);
        return got > 0 ? 1 : 0;
    });
    ASSERT_TRUE(stranger.started());
    EXPECT_EQ(stranger.wait(), 0) << "another user's request was answered (or could not connect)";
    EXPECT_EQ(raised.load(), 0) << "another user's request raised the window";

    EXPECT_FALSE(SingleInstance::claim(name, 5s).has_value()) << "the user's own start";
    EXPECT_EQ(raised.load(), 1);
}

// The runner itself, offscreen, with a data folder of the test's own.
class Runner {
  public:
    explicit Runner(const QString& home) {
        process_.setProgram(QStringLiteral(VARNIK_RUNNER));
        // Started elsewhere than in the repository, it finds its core library from its folder.
        process_.setWorkingDirectory(home);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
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
    const QString runtime = home + QStringLiteral("/runtime");
    ASSERT_EQ(::mkdir(QFile::encodeName(runtime).constData(), 0700), 0);
    // In the user's runtime folder, never in a folder that everybody shares.
    const QString name = runtime + QStringLiteral("/varnik/") +
                         instanceName(QString::number(::getuid()), home + QStringLiteral("/data"));

    Runner first(home);
    ASSERT_TRUE(first.process().waitForStarted());
    ASSERT_TRUE(eventually([&] { return reachable(name); })) << "the first start listens";
    EXPECT_EQ(openToOthers(runtime + QStringLiteral("/varnik")), std::optional<bool>(false));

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
