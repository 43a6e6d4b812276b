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

QVariantList SessionViewModel::transfers() const {
    static const char* const statuses[] = {"offered", "waiting", "running", "done", "failed"};
    QVariantList list;
    list.reserve(state().transfers.size());
    for (const FileTransfer& transfer : state().transfers) {
        list.append(QVariantMap{
            {QStringLiteral("id"), transfer.id},
            {QStringLiteral("name"), transfer.name},
            {QStringLiteral("size"), double(transfer.size)},
            {QStringLiteral("outgoing"), transfer.outgoing},
            {QStringLiteral("status"), QLatin1String(statuses[int(transfer.status)])},
            {QStringLiteral("done"), double(transfer.done)},
            {QStringLiteral("fraction"), transfer.fraction().value_or(-1.0)},
            {QStringLiteral("path"), transfer.path.value_or(QString())},
            {QStringLiteral("errorCode"), transfer.errorCode.value_or(QString())},
        });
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
    return state().errorCode ? sessionErrorText(*state().errorCode) : QString();
}

}  // namespace varnik::app
