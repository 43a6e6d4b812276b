#pragma once
// The session as the screens read it: the SessionController's state as QML properties and its
// actions as invokable methods. It owns nothing; the controller must outlive it. UI thread only.

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <optional>

#include "features/connection/presentation/session_controller.hpp"
#include "features/connection/presentation/session_end.hpp"
#include "features/connection/presentation/session_list_models.hpp"

namespace varnik::app {

class SessionViewModel : public QObject {
    Q_OBJECT
    // "idle", "preparing", "waitingForViewer", "connecting", "awaitingApproval", "awaitingHost",
    // "active" or "closed".
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    // The phase's position in that order, for "at least" comparisons.
    Q_PROPERTY(int phaseOrder READ phaseOrder NOTIFY changed)
    // Absent optional texts read as empty.
    Q_PROPERTY(QString inviteCode READ inviteCode NOTIFY changed)
    Q_PROPERTY(QString answerCode READ answerCode NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(QString sas READ sas NOTIFY changed)
    Q_PROPERTY(QString errorCode READ errorCode NOTIFY changed)
    Q_PROPERTY(bool hasErrorCode READ hasErrorCode NOTIFY changed)
    // The sentence for the way the session ended with an error code, read with what this side
    // saw of the session (its role, how far it got, whether this user declined); empty while
    // there is no error code.
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // The host's invite ran out unused: the ended view offers a new code.
    Q_PROPERTY(bool inviteExpired READ inviteExpired NOTIFY changed)
    // Whole seconds left until the core refuses a request the host has not decided on; -1
    // outside the approval phases. Counts down once a second.
    Q_PROPERTY(int approvalSecondsLeft READ approvalSecondsLeft NOTIFY clockChanged)
    // Whole seconds until the host's invite expires; -1 while there is none or its expiry is
    // unknown. Counts down once a second.
    Q_PROPERTY(int inviteSecondsLeft READ inviteSecondsLeft NOTIFY clockChanged)
    Q_PROPERTY(bool hasAnswerRejected READ hasAnswerRejected NOTIFY changed)
    // The reason of a rejected answer code as the sentence the user reads.
    Q_PROPERTY(QString answerRejectedText READ answerRejectedText NOTIFY changed)
    Q_PROPERTY(bool hasHardNat READ hasHardNat NOTIFY changed)
    Q_PROPERTY(bool hasScreen READ hasScreen NOTIFY changed)
    // Viewer: the host stopped sharing its screen (and has not shared again).
    Q_PROPERTY(bool screenStopped READ screenStopped NOTIFY changed)
    // Viewer: the host's sound plays here. Host: its sound goes out while it shares its screen.
    Q_PROPERTY(bool audioEnabled READ audioEnabled NOTIFY changed)
    Q_PROPERTY(bool screenSharing READ screenSharing NOTIFY changed)
    Q_PROPERTY(bool canControl READ canControl NOTIFY changed)
    // Control was granted and works now: the host replays the viewer's input only while it
    // shares its screen (host: sharing; viewer: the host's screen is shown).
    Q_PROPERTY(bool controlActive READ controlActive NOTIFY changed)
    Q_PROPERTY(bool canSendFiles READ canSendFiles NOTIFY changed)
    // Clipboard text goes both ways in this session.
    Q_PROPERTY(bool clipboardShared READ clipboardShared NOTIFY changed)
    // Nothing has arrived from the peer for longer than a healthy connection stays quiet; the
    // seconds since the last data, as the core counts them.
    Q_PROPERTY(bool peerSilent READ peerSilent NOTIFY changed)
    Q_PROPERTY(int peerSilentSeconds READ peerSilentSeconds NOTIFY changed)
    // The chat, oldest first: maps with "text" and "mine".
    Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
    // The file transfers in arrival order: maps with "id", "name", "size", "outgoing", "status"
    // ("offered", "waiting", "running", "done", "failed"), "done" (bytes), "fraction" (0…1, or
    // -1 while the size is unknown), "path" and "errorCode" (empty when absent).
    Q_PROPERTY(QVariantList transfers READ transfers NOTIFY changed)
    // The same two lists as models that change row by row, for the screens' list views: a
    // ChatListModel and a TransferListModel.
    Q_PROPERTY(QObject* chat READ chat CONSTANT)
    Q_PROPERTY(QObject* files READ files CONSTANT)

  public:
    // Milliseconds since 1970-01-01 UTC.
    using Clock = std::function<std::int64_t()>;

    // `clock` times the wait for the host's decision and the invite's time left; the default is
    // the system's clock.
    explicit SessionViewModel(SessionController& controller, QObject* parent = nullptr,
                              Clock clock = {});

    QString phase() const;
    int phaseOrder() const { return int(state().phase); }
    QString inviteCode() const { return state().inviteCode.value_or(QString()); }
    QString answerCode() const { return state().answerCode.value_or(QString()); }
    QString peerName() const { return state().peerName.value_or(QString()); }
    QString sas() const { return state().sas.value_or(QString()); }
    QString errorCode() const { return state().errorCode.value_or(QString()); }
    bool hasErrorCode() const { return state().errorCode.has_value(); }
    QString errorText() const;
    bool inviteExpired() const { return varnik::app::inviteExpired(end()); }
    bool hasAnswerRejected() const { return state().answerRejectedReason.has_value(); }
    QString answerRejectedText() const;
    bool hasHardNat() const { return state().hasHardNat(); }
    bool hasScreen() const { return state().hasScreen; }
    bool screenStopped() const { return state().screenStopped; }
    bool audioEnabled() const { return state().audioEnabled; }
    bool screenSharing() const { return state().screenSharing; }
    bool canControl() const { return state().permissions.contains(SessionPermission::control); }
    bool controlActive() const {
        return canControl() && (state().role == SessionRole::host ? state().screenSharing
                                                                   : state().hasScreen);
    }
    bool canSendFiles() const { return state().permissions.contains(SessionPermission::files); }
    bool clipboardShared() const {
        return state().permissions.contains(SessionPermission::clipboard);
    }
    bool peerSilent() const { return state().peerSilent; }
    int peerSilentSeconds() const { return int(state().peerSilentSeconds); }
    QVariantList messages() const;
    QVariantList transfers() const;
    ChatListModel* chat() { return &chat_; }
    TransferListModel* files() { return &files_; }

    // A byte count with its unit, and the sentence for an error code, in the current language.
    Q_INVOKABLE QString fileSize(double bytes) const;
    Q_INVOKABLE QString errorSentence(const QString& code) const;
    int approvalSecondsLeft() const;
    int inviteSecondsLeft() const;
    // A count of seconds as minutes:seconds ("9:05"), in ASCII digits and isolated left to
    // right so that it keeps its order inside a right-to-left sentence.
    Q_INVOKABLE QString clockText(int seconds) const;

    Q_INVOKABLE void startHost() { controller_.startHost(); }
    Q_INVOKABLE void startViewer(const QString& code, const QString& password,
                                 bool shareClipboard, bool allowFiles) {
        controller_.startViewer(code, password, shareClipboard, allowFiles);
    }
    Q_INVOKABLE void submitAnswer(const QString& code) { controller_.submitAnswer(code); }
    Q_INVOKABLE void approve(bool allowControl, bool allowClipboard, bool allowFiles) {
        controller_.approve(allowControl, allowClipboard, allowFiles);
    }
    Q_INVOKABLE void reject() {
        declinedHere_ = true;
        controller_.reject();
    }
    Q_INVOKABLE void sendText(const QString& text) { controller_.sendText(text); }
    // `file` is a local file's URL, as file dialogs give it.
    Q_INVOKABLE void sendFile(const QUrl& file) { controller_.sendFile(file.toLocalFile()); }
    Q_INVOKABLE void respondToFile(int id, bool accept) {
        controller_.respondToFile(std::uint32_t(id), accept);
    }
    Q_INVOKABLE void cancelFile(int id) { controller_.cancelFile(std::uint32_t(id)); }
    Q_INVOKABLE void dismissFile(int id) { controller_.dismissFile(std::uint32_t(id)); }
    Q_INVOKABLE void screenShareStart() { controller_.screenShareStart(); }
    Q_INVOKABLE void screenShareStop() { controller_.screenShareStop(); }
    Q_INVOKABLE void reset() { controller_.reset(); }
    Q_INVOKABLE void sendCtrlAltDel() { controller_.sendCtrlAltDel(); }
    Q_INVOKABLE void setAudioEnabled(bool enabled) { controller_.setAudioEnabled(enabled); }
    // Sends each local file of `files` (URLs, as a drop gives them) as its own offer; anything
    // that is not a local file is skipped.
    Q_INVOKABLE void sendFiles(const QList<QUrl>& files) {
        for (const QUrl& file : files) {
            if (file.isLocalFile()) {
                controller_.sendFile(file.toLocalFile());
            }
        }
    }
    Q_INVOKABLE bool openContainingFolder(int id) {
        return controller_.openContainingFolder(std::uint32_t(id));
    }
    // The screen view's pointer and key events; sent whatever the permissions, the host drops
    // them when control was not granted.
    void sendInputEvent(const InputEventDto& event) { controller_.sendInputEvent(event); }

  signals:
    // Any part of the state was replaced.
    void changed();
    // The counts of seconds left may have moved: every second while one of them counts.
    void clockChanged();

  private:
    const SessionState& state() const { return controller_.state(); }
    // Notes what the state alone forgets once the session is closed.
    void follow();
    SessionEnd end() const;

    SessionController& controller_;
    Clock clock_;
    ChatListModel chat_;
    TransferListModel files_;
    // Ticks while a count of seconds left is shown; owned here, so that it stops with the
    // view model rather than with whichever screen shows the count.
    QTimer tick_;
    // The phase before the current one became `closed`; cleared when a new session starts.
    SessionPhase lastOpenPhase_ = SessionPhase::idle;
    bool declinedHere_ = false;
    // When the current request started waiting for the host's decision, and, once closed, how
    // long it waited.
    std::optional<std::int64_t> approvalSince_;
    std::optional<std::chrono::milliseconds> approvalWait_;
};

}  // namespace varnik::app
