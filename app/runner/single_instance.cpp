#include "single_instance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

#if defined(_WIN32)
#include <QProcessEnvironment>
#else
#include <unistd.h>
#endif

namespace varnik::runner {

namespace {

// What a later start sends and what the running instance answers.
constexpr char raiseRequest[] = "raise\n";
constexpr char presenceRequest[] = "here?\n";
constexpr char raiseAnswer[] = "ok\n";

// Asks a running instance to come to the front, or only whether it runs; true when one runs.
// A socket that takes the connection has a live process listening on it (one left behind by a
// crash refuses it), so that counts even when no answer comes in time: a first start still
// loading its screens answers only once its event loop runs, and taking its name over then
// would leave two instances.
bool askRunning(const QString& name, std::chrono::milliseconds wait, bool raise) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(int(wait.count()))) {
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

QString currentInstanceName() {
#if defined(_WIN32)
    const QString user = QProcessEnvironment::systemEnvironment().value(QStringLiteral("USERNAME"));
#else
    const QString user = QString::number(::getuid());
#endif
    return instanceName(user,
                        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

std::optional<std::unique_ptr<SingleInstance>> SingleInstance::claim(const QString& name,
                                                                     std::chrono::milliseconds wait,
                                                                     bool raise) {
    // Two starts at once must not both find no one and both listen: the check and the listen
    // happen under a lock file of the same name (a lock left by a crashed process is stale and
    // taken over).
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
                socket->write(raiseAnswer);
                socket->flush();
                if (request == raiseRequest) {
                    emit raiseRequested();
                }
            }
            socket->disconnectFromServer();
        });
    }
}

}  // namespace varnik::runner
