#pragma once
// Owns the session state the screens show: starts and ends sessions through the repository,
// turns each event into the next state and each user action into one command. UI thread only.

#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

#include "features/connection/data/repositories.hpp"
#include "features/connection/domain/session_state.hpp"
#include "features/connection/presentation/screen_canvas.hpp"

namespace varnik::app {

class SessionController : public QObject {
    Q_OBJECT

  public:
    // `canvas` receives the screen events and may be null (then they only mark hasScreen).
    SessionController(SessionRepository& repository, ScreenCanvas* canvas, QString deviceName,
                      QObject* parent = nullptr);
    // Cancels the subscription; a running session is not closed (reset does that).
    ~SessionController() override;

    const SessionState& state() const { return state_; }

    void startHost();
    // `code` is trimmed; an empty password means none (it is not trimmed). The viewer asks the
    // host for the view and control, and for the clipboard and file transfers as its user chose.
    void startViewer(const QString& code, const QString& password, bool shareClipboard = false,
                     bool allowFiles = true);
    void submitAnswer(const QString& code);
    // The view, and each of control, clipboard and files as the host's user chose; the core
    // grants no more of them than the viewer asked for.
    void approve(bool allowControl, bool allowClipboard, bool allowFiles);
    void reject();
    // Nothing happens for a text that is empty after trimming; the own message is listed after
    // the command, also when it failed.
    void sendText(const QString& text);
    void sendFile(const QString& path);
    // Declining removes the row once the command is done, whatever its outcome.
    void respondToFile(std::uint32_t id, bool accept);
    void cancelFile(std::uint32_t id);
    void dismissFile(std::uint32_t id);
    void screenShareStart();
    void screenShareStop();
    void sendInputEvent(const InputEventDto& event);
    // Ctrl+Alt+Del as the six key events the host replays: Control, Alt and Delete pressed, then
    // let go in the opposite order.
    void sendCtrlAltDel();
    // Viewer: plays the host's sound here or not. Host: lets its sound go out while sharing or
    // not. The choice holds for the session.
    void setAudioEnabled(bool enabled);
    // Shows the folder of a received file (a finished incoming transfer with a path) in the
    // system's file manager; false when the transfer is not such a one or the opener failed.
    bool openContainingFolder(std::uint32_t id);
    // How folders are shown; the default asks the desktop (QDesktopServices). For tests.
    using FolderOpener = std::function<bool(const QUrl&)>;
    void setFolderOpener(FolderOpener opener) { openFolder_ = std::move(opener); }
    // Ends the current session, clears the canvas and goes back to the idle state.
    void reset();
    // For the app's exit: ends the current session and calls `ended` once the core has ended it
    // in order (sharing stopped, the other side told), which it reports with the session's
    // Closed; at once when no session runs. Keeps listening until then, unlike reset().
    void shutdown(std::function<void()> ended);

  signals:
    // The state was replaced by a new value.
    void stateChanged();

  private:
    using Call = std::function<void(SessionRepository&, Completion)>;
    using Start = std::function<std::unique_ptr<EventSubscription>(EventSink)>;

    void setState(SessionState next);
    // Runs one repository call; a failure closes the state with its code. `then` runs after
    // the call either way, unless the controller is gone.
    void runCommand(Call call, std::function<void()> then = {});
    void endCurrent(std::function<void()> then);
    void listen(SessionRole role, Start start);
    void onEvent(const SessionEvent& event);
    // Calls the shutdown's callback, once, if one waits.
    void finishShutdown();

    SessionRepository& repository_;
    ScreenCanvas* canvas_;
    QString deviceName_;
    SessionState state_;
    std::unique_ptr<EventSubscription> subscription_;
    // Set by shutdown() until the session it ends has closed.
    std::function<void()> onShutdown_;
    FolderOpener openFolder_;
};

}  // namespace varnik::app
