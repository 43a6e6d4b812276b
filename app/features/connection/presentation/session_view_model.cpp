#include "features/connection/presentation/session_view_model.hpp"

#include <QVariantMap>

#include "core/l10n/messages.hpp"

namespace varnik::app {

SessionViewModel::SessionViewModel(SessionController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
    connect(&controller_, &SessionController::stateChanged, this, &SessionViewModel::changed);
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

QVariantList SessionViewModel::messages() const {
    QVariantList list;
    list.reserve(state().messages.size());
    for (const ChatMessage& message : state().messages) {
        list.append(QVariantMap{{QStringLiteral("text"), message.text},
                                {QStringLiteral("mine"), message.mine}});
    }
    return list;
}

QString SessionViewModel::errorText() const {
    return state().errorCode ? sessionErrorText(*state().errorCode) : QString();
}

}  // namespace varnik::app
