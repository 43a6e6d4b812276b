/*
 * Derives what the screens read from the controller's state and from a few facts the state does
 * not keep: the last phase before the close, when the approval wait began and how long it had
 * lasted at the close. follow() records these on each state change, before the list models are
 * updated and the signals go out; end() and the countdowns then read them. A one-second timer
 * repeats clockChanged while a countdown runs.
 */
#include "features/connection/presentation/session_view_model.hpp"

#include <QDateTime>
#include <QVariantMap>

#include "core/l10n/messages.hpp"

namespace varnik::app {

namespace {

bool awaitingDecision(SessionPhase phase) {
    return phase == SessionPhase::awaitingApproval || phase == SessionPhase::awaitingHost;
}

}  // namespace

SessionViewModel::SessionViewModel(SessionController& controller, QObject* parent, Clock clock)
    : QObject(parent), controller_(controller), clock_(std::move(clock)) {
    if (!clock_) {
        // A clock passed in must also give milliseconds since the Unix epoch, because the invite's
        // expiry is compared with it.
        clock_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &SessionViewModel::clockChanged);
    // Followed before the screens hear of the change, so that they read the new end at once.
    chat_.follow(state());
    files_.follow(state().transfers);
    connect(&controller_, &SessionController::stateChanged, this, [this] {
        follow();
        chat_.follow(state());
        files_.follow(state().transfers);
        emit changed();
        // A new phase can start or end a countdown between two ticks.
        emit clockChanged();
    });
}

void SessionViewModel::follow() {
    const SessionPhase phase = state().phase;
    if (phase == SessionPhase::closed) {
        tick_.stop();
        // Measured once, so a further change in the closed state does not lengthen the wait.
        // Returning here also keeps lastOpenPhase_ at the phase before the close.
        if (approvalSince_ && !approvalWait_) {
            approvalWait_ = std::chrono::milliseconds(clock_() - *approvalSince_);
        }
        return;
    }
    if (phase == SessionPhase::idle || (phase == SessionPhase::preparing &&
                                        lastOpenPhase_ != SessionPhase::preparing)) {
        // A new session (or none; only a start goes back to preparing): nothing of the
        // previous one carries over.
        declinedHere_ = false;
        approvalSince_.reset();
        approvalWait_.reset();
    }
    // Only the first state of the wait sets its start; later changes in the same phase must not
    // restart the countdown.
    if (awaitingDecision(phase) && !approvalSince_) {
        approvalSince_ = clock_();
    }
    // Set after the check for a new session above, which needs the previous phase.
    lastOpenPhase_ = phase;
    const bool counting =
        awaitingDecision(phase) ||
        (phase == SessionPhase::waitingForViewer && state().inviteExpiresAtUnix.has_value());
    // Starting a running QTimer restarts its interval, so frequent state changes would keep
    // putting off the tick.
    if (counting && !tick_.isActive()) {
        tick_.start();
    } else if (!counting) {
        tick_.stop();
    }
}

SessionEnd SessionViewModel::end() const {
    if (state().phase != SessionPhase::closed) {
        // The default has no code, which sessionEndText turns into an empty text.
        return SessionEnd{};
    }
    return SessionEnd{.role = state().role.value_or(SessionRole::host),
                      .lastPhase = lastOpenPhase_,
                      .code = state().errorCode,
                      .declinedHere = declinedHere_,
                      .approvalWait = approvalWait_,
                      .peerUnheard = state().peerUnheard};
}

namespace {

// Rounded up: a count shows 0 only when the time is really up.
int wholeSecondsLeft(std::int64_t milliseconds) {
    // 1 ms and 1000 ms both give 1, 1001 ms gives 2, and a time already past gives 0.
    return int(std::max<std::int64_t>(0, (milliseconds + 999) / 1000));
}

}  // namespace

QString SessionViewModel::clockText(int seconds) const {
    seconds = std::max(0, seconds);
    // The isolate characters keep minutes and seconds in left-to-right order inside right-to-left
    // text. 125 seconds read 2:05; minutes are not split into hours, so 3600 reads 60:00.
    return QStringLiteral("\u2066%1:%2\u2069")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

int SessionViewModel::inviteSecondsLeft() const {
    // -1 means that no countdown applies, as distinct from 0, when the time is up.
    if (state().phase != SessionPhase::waitingForViewer || !state().inviteExpiresAtUnix) {
        return -1;
    }
    // The expiry is in seconds and is widened before it is multiplied. An expiry of 1000 with the
    // clock at 940500 leaves 59500 ms, shown as 60.
    return wholeSecondsLeft(std::int64_t(*state().inviteExpiresAtUnix) * 1000 - clock_());
}

int SessionViewModel::approvalSecondsLeft() const {
    if (!awaitingDecision(state().phase) || !approvalSince_) {
        return -1;
    }
    // After 30500 ms of the 120 seconds, 89500 ms are left, shown as 90.
    return wholeSecondsLeft(std::chrono::milliseconds(approvalTimeout).count() -
                            (clock_() - *approvalSince_));
}

QString SessionViewModel::phase() const {
    switch (state().phase) {
        case SessionPhase::idle:
            return QStringLiteral("idle");
        case SessionPhase::preparing:
            return QStringLiteral("preparing");
        case SessionPhase::waitingForViewer:
            return QStringLiteral("waitingForViewer");
        case SessionPhase::connecting:
            return QStringLiteral("connecting");
        case SessionPhase::awaitingApproval:
            return QStringLiteral("awaitingApproval");
        case SessionPhase::awaitingHost:
            return QStringLiteral("awaitingHost");
        case SessionPhase::active:
            return QStringLiteral("active");
        case SessionPhase::closed:
            return QStringLiteral("closed");
    }
    return QStringLiteral("idle");
}

QString SessionViewModel::answerRejectedText() const {
    return state().answerRejectedReason ? sessionErrorText(*state().answerRejectedReason)
                                        : QString();
}

// Builds the whole list on each call, whereas chat_ passes on only the rows that changed.
QVariantList SessionViewModel::messages() const {
    QVariantList list;
    list.reserve(state().messages.size());
    for (const ChatMessage& message : state().messages) {
        list.append(QVariantMap{{QStringLiteral("text"), message.text},
                                {QStringLiteral("mine"), message.mine}});
    }
    return list;
}

QVariantList SessionViewModel::transfers() const {
    QVariantList list;
    list.reserve(state().transfers.size());
    for (const FileTransfer& transfer : state().transfers) {
        list.append(transferMap(transfer));
    }
    return list;
}

QString SessionViewModel::fileSize(double bytes) const {
    return formatFileSize(std::int64_t(bytes));
}

QString SessionViewModel::errorSentence(const QString& code) const {
    return sessionErrorText(code);
}

QString SessionViewModel::errorText() const {
    if (!state().errorCode) {
        return {};
    }
    // A failed command closes the state without a Closed update; it reads like any other end.
    SessionEnd ended = end();
    // Set again because end() leaves the code out while the phase is not closed.
    ended.code = state().errorCode;
    return sessionEndText(ended);
}

}  // namespace varnik::app
