#include "features/connection/presentation/session_end.hpp"

#include <QCoreApplication>

#include "core/l10n/messages.hpp"

namespace varnik::app {

namespace {

// A refusal that arrives this close to the approval time limit is the limit's; the viewer's wait
// starts a little after the host's, so the margin only guards against rounding.
constexpr std::chrono::milliseconds timeoutMargin{2000};

QString tr(const char* text) {
    return QCoreApplication::translate("SessionEnd", text);
}

bool is(const SessionEnd& end, const char* code) {
    return end.code && *end.code == QLatin1String(code);
}

}  // namespace

bool inviteExpired(const SessionEnd& end) {
    // A host punches for the invite's whole lifetime and stops with the network code when no
    // viewer probe came; before the invite exists the same code means no usable address.
    return end.role == SessionRole::host && end.lastPhase == SessionPhase::waitingForViewer &&
           is(end, "CONN_NAT_TRAVERSAL_FAILED");
}

QString sessionEndText(const SessionEnd& end) {
    if (!end.code) {
        return {};
    }
    const bool host = end.role == SessionRole::host;
    if (inviteExpired(end)) {
        return tr(QT_TRANSLATE_NOOP("SessionEnd",
                                    "Your invite code expired before anyone connected."));
    }
    if (is(end, "CONN_NAT_TRAVERSAL_FAILED")) {
        if (host) {
            // The answer code is the viewer's to give; the host cannot act on that advice.
            return tr(QT_TRANSLATE_NOOP(
                "SessionEnd",
                "A direct connection is not possible on this network. Use a virtual network "
                "(such as Radmin VPN) or a home connection."));
        }
        if (end.lastPhase < SessionPhase::connecting && end.peerUnheard) {
            // Nothing came back from the invite's addresses for the whole search. A host that
            // is gone or already served looks exactly like this, and the session that could
            // have used an answer code is over. When something did answer, the host is there
            // but no path worked both ways: the network sentence and its answer-code advice.
            return tr(QT_TRANSLATE_NOOP(
                "SessionEnd",
                "The host did not answer. The code may have been used already, or the host "
                "closed Varnik or cannot be reached from this network. Ask the host for a new "
                "code."));
        }
    }
    if (is(end, "CONN_PEER_REJECTED")) {
        if (host && end.declinedHere) {
            return tr(QT_TRANSLATE_NOOP("SessionEnd", "You declined."));
        }
        if (host && end.lastPhase == SessionPhase::awaitingApproval) {
            return tr(QT_TRANSLATE_NOOP(
                "SessionEnd", "You did not answer in time, so the request was declined."));
        }
        if (!host && end.approvalWait && *end.approvalWait >= approvalTimeout - timeoutMargin) {
            return tr(QT_TRANSLATE_NOOP("SessionEnd",
                                        "The host did not answer the request in time."));
        }
    }
    if (host && is(end, "CONN_LOST") && end.lastPhase == SessionPhase::awaitingApproval) {
        // The viewer's Bye and a broken connection end the wait alike.
        return tr(QT_TRANSLATE_NOOP("SessionEnd",
                                    "The viewer withdrew the request or lost the connection."));
    }
    return sessionErrorText(*end.code);
}

}  // namespace varnik::app
