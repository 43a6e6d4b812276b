#include "single_instance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

#if defined(_WIN32)
#include <QProcessEnvironment>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <unistd.h>
#endif

namespace varnik::runner {

namespace {

// What a later start sends and what the running instance answers.
constexpr char raiseRequest[] = "raise\n";
constexpr char presenceRequest[] = "here?\n";
constexpr char raiseAnswer[] = "ok\n";

// True when the process at the other end of the connected local socket `fd` runs as this user.
bool peerIsThisUser(qintptr fd) {
#if defined(_WIN32)
    // A pipe made with UserAccessOption admits this user alone.
    Q_UNUSED(fd);
    return true;
#else
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           size == sizeof(peer) && peer.uid == ::geteuid();
#endif
}

// Asks a running instance to come to the front, or only whether it runs; true when one runs.
// A socket that takes the connection has a live process listening on it (one left behind by a
// crash refuses it), so that counts even when no answer comes in time: a first start still
// loading its screens answers only once its event loop runs, and taking its name over then
// would leave two instances. A process of another user is not the app, whatever it answers.
bool askRunning(const QString& name, std::chrono::milliseconds wait, bool raise) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(int(wait.count()))) {
        return false;
    }
    if (!peerIsThisUser(socket.socketDescriptor())) {
        qWarning("varnik: another user's process listens on %s; taking it over",
                 qPrintable(name));
        return false;
    }
    socket.write(raise ? raiseRequest : presenceRequest);
    socket.waitForBytesWritten(int(wait.count()));
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(int(wait.count()))) {
            break;
        }
    }
    return true;
}

}  // namespace

QString instanceName(const QString& user, const QString& dataFolder) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(user.toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(QDir::cleanPath(dataFolder).toUtf8());
    return QStringLiteral("varnik-") + QString::fromLatin1(hash.result().toHex().left(24));
}

#if !defined(_WIN32)
namespace {

// What is wrong with `path` as a folder for this user alone, if anything. A link is not followed.
std::optional<QString> privateFolderProblem(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    if (status.st_uid != ::geteuid()) {
        return QStringLiteral("it belongs to another user");
    }
    if ((status.st_mode & 077) != 0) {
        return QStringLiteral("other users may enter it");
    }
    return std::nullopt;
}

// `path`, made for this user alone when missing and closed to others when it is this user's.
std::expected<QString, QString> privateFolder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) ||
        (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)) {
        return std::unexpected(QStringLiteral("the folder %1 cannot be made: %2")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    struct stat status {};
    if (::lstat(native.constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid() && (status.st_mode & 077) != 0) {
        ::chmod(native.constData(), 0700);
    }
    if (const auto problem = privateFolderProblem(path)) {
        return std::unexpected(
            QStringLiteral("the folder %1 cannot hold the instance socket: %2").arg(path, *problem));
    }
    return path;
}

}  // namespace

std::expected<QString, QString> instanceFolder(const QString& runtimeDir,
                                               const QString& dataFolder) {
    if (QDir::isAbsolutePath(runtimeDir) && !privateFolderProblem(runtimeDir)) {
        return privateFolder(QDir(runtimeDir).filePath(QStringLiteral("varnik")));
    }
    return privateFolder(QDir(dataFolder).filePath(QStringLiteral("Varnik/instance")));
}
#endif

std::expected<QString, QString> currentInstancePath() {
    const QString dataFolder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#if defined(_WIN32)
    const QString user = QProcessEnvironment::systemEnvironment().value(QStringLiteral("USERNAME"));
    return instanceName(user, dataFolder);
#else
    const auto folder = instanceFolder(qEnvironmentVariable("XDG_RUNTIME_DIR"), dataFolder);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const QString path =
        QDir(*folder).filePath(instanceName(QString::number(::geteuid()), dataFolder));
    if (std::size_t(QFile::encodeName(path).size()) >= sizeof(sockaddr_un::sun_path)) {
        return std::unexpected(
            QStringLiteral("the path %1 is too long for a local socket").arg(path));
    }
    return path;
#endif
}

std::optional<std::unique_ptr<SingleInstance>> SingleInstance::claim(const QString& name,
                                                                     std::chrono::milliseconds wait,
                                                                     bool raise) {
    // Two starts at once must not both find no one and both listen: the check and the listen
    // happen under a lock file of the same name (a lock left by a crashed process is stale and
    // taken over).
    // Beside the socket in its private folder (QDir::filePath keeps an absolute name as it is).
    QLockFile lock(QDir(QDir::tempPath()).filePath(name + QStringLiteral(".lock")));
    lock.setStaleLockTime(std::chrono::seconds(30));
    // Without the lock (it could not be had in time) the check still runs, only unguarded.
    lock.tryLock(int(wait.count()) * 2);
    if (askRunning(name, wait, raise)) {
        return std::nullopt;
    }
    std::unique_ptr<SingleInstance> instance(new SingleInstance);
    // Only this user may connect.
    instance->server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!instance->server_.listen(name)) {
        // Nobody answered, so what holds the name is a socket left behind: replace it. Should
        // that fail too, this start runs on without being reachable rather than not at all.
        QLocalServer::removeServer(name);
        instance->server_.listen(name);
    }
    connect(&instance->server_, &QLocalServer::newConnection, instance.get(),
            &SingleInstance::accept);
    return instance;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (!peerIsThisUser(socket->socketDescriptor())) {
            // Another user's process: no answer and no raise.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                // A request is one short line; anything longer is not one of ours.
                if (socket->bytesAvailable() > 64) {
                    socket->abort();
                }
                return;
            }
            const QByteArray request = socket->readLine();
            if (request == raiseRequest || request == presenceRequest) {
                // Raised before the answer, so that the later start ends after the raise.
                if (request == raiseRequest) {
                    emit raiseRequested();
                }
                socket->write(raiseAnswer);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

}  // namespace varnik::runner
