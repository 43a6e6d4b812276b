#pragma once
// One running app per user and data folder. The first start listens on a local socket whose
// name is derived from the user and the folder where the app keeps its identity; a later start
// finds it, asks it to bring its window to the front, and ends instead of opening a second
// window that would host with the same identity. The socket lives in a folder that only the user
// can enter, and each side checks that the process at the other end runs as the same user: a
// process of someone else is neither taken for the running app nor obeyed by it.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

namespace varnik::runner {

// The local socket's name for `user` and `dataFolder`: "varnik-" and a hash of both, so that it
// is a valid name on every platform and other users' names differ.
QString instanceName(const QString& user, const QString& dataFolder);

// The folder that holds the socket and its lock file: "varnik" in the user's runtime folder
// `runtimeDir` ($XDG_RUNTIME_DIR) when that is an absolute path to a folder of the user's own that
// nobody else may enter, else "Varnik/instance" in the data folder `dataFolder`. Made for the
// user alone when missing, and closed to others when it is the user's but open. The error is a
// sentence: the folder cannot be made, or belongs to someone else, or is not a folder.
std::expected<QString, QString> instanceFolder(const QString& runtimeDir,
                                               const QString& dataFolder);

// Where the current user's instance for the app's data folder listens: the socket's path in
// instanceFolder (on Windows the pipe's name), or why there is none.
std::expected<QString, QString> currentInstancePath();

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // Tries to become the instance for `name` (a socket's path, see currentInstancePath). When
    // another instance of this user answers, it has been asked to come to the front and the
    // result is empty: this start should end. Otherwise the result listens for later starts; a
    // socket left behind by an instance that crashed, or held by another user's process, is
    // replaced. Blocks for at most about `wait` per step, before the event loop runs.
    // With `raise` false the running instance is only asked whether it is there, and its window
    // stays where it is.
    static std::optional<std::unique_ptr<SingleInstance>> claim(
        const QString& name, std::chrono::milliseconds wait = std::chrono::seconds(2),
        bool raise = true);

    // The socket name this instance listens on.
    QString name() const { return server_.fullServerName(); }

  signals:
    // A later start asked for this instance's window.
    void raiseRequested();

  private:
    SingleInstance() = default;
    void accept();

    // A child, so that it moves with the instance to another thread.
    QLocalServer server_{this};
};

}  // namespace varnik::runner
