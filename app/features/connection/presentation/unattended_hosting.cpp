#include "features/connection/presentation/unattended_hosting.hpp"

#include <QTextStream>

namespace varnik::app {

UnattendedHosting::UnattendedHosting(SessionController& session, UnattendedController& unattended,
                                     InviteFile inviteFile, std::chrono::milliseconds pause,
                                     QObject* parent)
    : QObject(parent),
      session_(session),
      unattended_(unattended),
      inviteFile_(std::move(inviteFile)) {
    // A file left by an instance that was killed names an invite nobody serves any more.
    inviteFile_.remove();
    restartTimer_.setSingleShot(true);
    restartTimer_.setInterval(pause);
    connect(&restartTimer_, &QTimer::timeout, this, &UnattendedHosting::restart);
    connect(&session_, &SessionController::stateChanged, this, &UnattendedHosting::follow);
}

UnattendedHosting::~UnattendedHosting() {
    stop();
}

bool UnattendedHosting::hostsAtStart() const {
    return unattended_.state().enabled;
}

void UnattendedHosting::stop() {
    stopped_ = true;
    restartTimer_.stop();
    removeInvite();
}

void UnattendedHosting::follow() {
    if (stopped_) {
        return;
    }
    const SessionState& state = session_.state();
    const bool hosting = state.role == SessionRole::host;
    if (hosting && state.phase == SessionPhase::waitingForViewer && state.inviteCode &&
        unattended_.state().enabled) {
        writeInvite(*state.inviteCode);
    } else {
        // The code is used, ended or was never there: it no longer lets anybody in.
        removeInvite();
    }
    if (!hosting) {
        return;
    }
    switch (state.phase) {
        case SessionPhase::preparing:
            askedToApprove_ = false;
            restartTimer_.stop();
            break;
        case SessionPhase::awaitingApproval:
            askedToApprove_ = true;
            break;
        case SessionPhase::active:
            // Admitted by the password: nobody at the host chose whether to share, and the viewer
            // came to see the screen.
            if (!askedToApprove_ && !state.screenSharing && !state.errorCode &&
                unattended_.state().enabled) {
                askedToApprove_ = true;  // once per session
                session_.screenShareStart();
            }
            break;
        case SessionPhase::closed:
            if (unattended_.state().enabled && !restartTimer_.isActive()) {
                restartTimer_.start();
            }
            break;
        default:
            break;
    }
}

void UnattendedHosting::restart() {
    const SessionState& state = session_.state();
    // Only after a host session that ended; a user who left the host screen (idle) or started
    // something else meanwhile decides for themselves.
    if (stopped_ || !unattended_.state().enabled || state.role != SessionRole::host ||
        state.phase != SessionPhase::closed) {
        return;
    }
    session_.startHost();
}

void UnattendedHosting::writeInvite(const QString& code) {
    if (written_ == code) {
        return;
    }
    if (auto done = inviteFile_.write(code); !done) {
        QTextStream(stderr) << "varnik: " << done.error() << '\n';
        return;
    }
    written_ = code;
}

void UnattendedHosting::removeInvite() {
    if (!written_) {
        return;
    }
    inviteFile_.remove();
    written_.reset();
}

}  // namespace varnik::app
