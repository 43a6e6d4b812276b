#pragma once
// Hosting by itself, for an app that the host service started: while unattended access is on,
// a host session ended for any reason (a viewer left, the invite expired, a failure) is
// followed by a new one, each invite code waits in the invite file, and a viewer admitted by
// the password gets the screen without anybody at the host pressing anything. Someone at the
// host who leaves the host screen stops it. UI thread only.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

#include "features/connection/data/invite_file.hpp"
#include "features/connection/presentation/session_controller.hpp"
#include "features/connection/presentation/unattended_controller.hpp"

namespace varnik::app {

class UnattendedHosting : public QObject {
    Q_OBJECT

  public:
    // Pause between the end of one session and the start of the next, so that a session that
    // fails at once does not start again in a tight loop.
    static constexpr std::chrono::milliseconds restartPause{2000};

    UnattendedHosting(SessionController& session, UnattendedController& unattended,
                      InviteFile inviteFile, std::chrono::milliseconds pause = restartPause,
                      QObject* parent = nullptr);
    // Removes the invite file.
    ~UnattendedHosting() override;

    // Whether the app should open the host screen at start: unattended access is on.
    bool hostsAtStart() const;
    // No new session from now on and the invite file removed; for the app's exit.
    void stop();

    const InviteFile& inviteFile() const { return inviteFile_; }

  private:
    void follow();
    void restart();
    void writeInvite(const QString& code);
    void removeInvite();

    SessionController& session_;
    UnattendedController& unattended_;
    InviteFile inviteFile_;
    QTimer restartTimer_;
    std::optional<QString> written_;
    // The host's user was asked to approve the viewer of this session.
    bool askedToApprove_ = false;
    bool stopped_ = false;
};

}  // namespace varnik::app
