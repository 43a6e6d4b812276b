/*
 * Runs one remote session at a time for the UI, turning calls into asynchronous repository
 * commands and the repository's events into a new immutable-style state that setState announces.
 * Starting, as host or viewer, goes through endCurrent, which closes the running session first,
 * and then listen, which resets canvas and state and subscribes. Events come back through onEvent:
 * pictures go to the canvas, the rest to the state. Commands share runCommand, which records a
 * failure in the state. Callbacks may arrive after the controller is destroyed, so they check a
 * QPointer before touching it.
 */
#include "features/connection/presentation/session_controller.hpp"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>

#include <utility>

namespace varnik::app {

// The canvas may be null: the session state is then followed as usual and pictures are not drawn.
SessionController::SessionController(SessionRepository& repository, ScreenCanvas* canvas,
                                     QString deviceName, QObject* parent)
    : QObject(parent),
      repository_(repository),
      canvas_(canvas),
      deviceName_(std::move(deviceName)),
      openFolder_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

// This stops the event delivery but sends no close command of its own; to close the session and
// wait for its end, call shutdown first.
SessionController::~SessionController() {
    if (subscription_) {
        subscription_->cancel();
    }
}

void SessionController::setState(SessionState next) {
    state_ = std::move(next);
    emit stateChanged();
    // The shutdown callback runs after stateChanged, so listeners have already seen the closed
    // state when it is called.
    if (state_.phase == SessionPhase::closed) {
        finishShutdown();
    }
}

void SessionController::finishShutdown() {
    // The callback is taken out of the member before it is called, so a second closed state, or
    // one caused by the callback itself, does not call it again.
    if (auto ended = std::exchange(onShutdown_, nullptr)) {
        ended();
    }
}

// Sends a command and, when it completes, calls `then` whether it succeeded or not. endCurrent
// relies on this to go on after a failed close; a `then` that should act on success only has to
// look at the state itself. Nothing is called once the controller is gone, which is why a `then`
// may capture `this`.
void SessionController::runCommand(Call call, std::function<void()> then) {
    QPointer<SessionController> self(this);
    call(repository_, [self, then = std::move(then)](const Outcome& outcome) {
        if (!self) {
            return;
        }
        if (!outcome) {
            self->setState(self->state_.failed(outcome.error().codeOrInternal()));
        }
        if (then) {
            then();
        }
    });
}

// Closes a running session, then calls `then`. With an idle or closed state there is nothing to
// close, and `then` runs before this returns. An error that a failed close leaves in the state is
// replaced by the fresh state that listen or reset sets next.
void SessionController::endCurrent(std::function<void()> then) {
    // The taken subscription keeps delivering until it is cancelled after the close.
    std::shared_ptr<EventSubscription> taken = std::move(subscription_);
    // Shared ownership keeps this closure copyable, as std::function requires, and the old
    // subscription alive until the close has completed.
    const auto finish = [taken, then = std::move(then)] {
        if (taken) {
            taken->cancel();
        }
        then();
    };
    if (state_.phase != SessionPhase::idle && state_.phase != SessionPhase::closed) {
        runCommand([](SessionRepository& r, Completion done) { r.close(std::move(done)); }, finish);
    } else {
        finish();
    }
}

void SessionController::listen(SessionRole role, Start start) {
    if (canvas_) {
        canvas_->clear();
    }
    // The new state is set before `start` is called, so an event delivered during the call builds
    // on it instead of being overwritten.
    setState(SessionState::started(role));
    // A subscription taken by endCurrent delivers until its close completes, which may be after
    // this controller is gone; the sink checks.
    QPointer<SessionController> self(this);
    EventSink sink{
        .onEvent =
            [self](const SessionEvent& event) {
                if (self) {
                    self->onEvent(event);
                }
            },
        .onError =
            [self](const Failure& failure) {
                if (self) {
                    self->setState(self->state_.failed(failure.codeOrInternal()));
                }
            },
    };
    // A subscription still held here belongs to a start that overlapped this one; cancelling it
    // keeps at most one.
    if (subscription_) {
        // For example, two quick startHost calls can both wait for a close; each then gets here,
        // and the second cancels what the first subscribed.
        subscription_->cancel();
    }
    subscription_ = start(std::move(sink));
}

void SessionController::onEvent(const SessionEvent& event) {
    // The last picture of a share that ended is not left standing as if it were live.
    if (std::holds_alternative<ScreenStopped>(event) && canvas_) {
        canvas_->clear();
    }
    const bool screen =
        std::holds_alternative<ScreenFrame>(event) || std::holds_alternative<ScreenImage>(event);
    if (screen) {
        if (canvas_) {
            if (const auto* frame = std::get_if<ScreenFrame>(&event)) {
                canvas_->apply(*frame);
            } else {
                canvas_->applyImage(std::get<ScreenImage>(event));
            }
        }
        // Once the state knows there is a screen, further pictures end here, so stateChanged is
        // not emitted for every frame. The first one goes on to the state.
        if (state_.hasScreen) {
            return;
        }
    }
    // An empty result means the event changed nothing, and no signal is sent.
    if (auto next = state_.apply(event)) {
        setState(std::move(*next));
    }
}

void SessionController::startHost() {
    QPointer<SessionController> self(this);
    endCurrent([self] {
        if (!self) {
            return;
        }
        self->listen(SessionRole::host, [self](EventSink sink) {
            return self->repository_.startHost(self->deviceName_, std::move(sink));
        });
    });
}

void SessionController::startViewer(const QString& code, const QString& password,
                                    bool shareClipboard, bool allowFiles) {
    QPointer<SessionController> self(this);
    const QString trimmed = code.trimmed();
    // No password is passed on as nullopt rather than as an empty string. Unlike the code, a
    // password is not trimmed, since spaces may belong to it.
    const std::optional<QString> pass =
        password.isEmpty() ? std::nullopt : std::optional<QString>(password);
    // View and control are always requested; with shareClipboard true and allowFiles false the set
    // is view, control and clipboard.
    PermissionSet requested{SessionPermission::view, SessionPermission::control};
    if (shareClipboard) {
        requested.insert(SessionPermission::clipboard);
    }
    if (allowFiles) {
        requested.insert(SessionPermission::files);
    }
    endCurrent([self, trimmed, pass, requested] {
        if (!self) {
            return;
        }
        self->listen(SessionRole::viewer, [self, trimmed, pass, requested](EventSink sink) {
            return self->repository_.startViewer(self->deviceName_, trimmed, pass, requested,
                                                 std::move(sink));
        });
    });
}

void SessionController::submitAnswer(const QString& code) {
    runCommand([code = code.trimmed()](SessionRepository& r, Completion done) {
        r.submitAnswer(code, std::move(done));
    });
}

void SessionController::approve(bool allowControl, bool allowClipboard, bool allowFiles) {
    // Approving grants at least view; with all three arguments false the viewer can only watch.
    PermissionSet permissions{SessionPermission::view};
    if (allowControl) {
        permissions.insert(SessionPermission::control);
    }
    if (allowClipboard) {
        permissions.insert(SessionPermission::clipboard);
    }
    if (allowFiles) {
        permissions.insert(SessionPermission::files);
    }
    runCommand([permissions](SessionRepository& r, Completion done) {
        r.approve(permissions, std::move(done));
    });
}

void SessionController::reject() {
    runCommand([](SessionRepository& r, Completion done) { r.reject(std::move(done)); });
}

void SessionController::sendText(const QString& text) {
    const QString trimmed = text.trimmed();
    // Text of nothing but whitespace is dropped without a command.
    if (trimmed.isEmpty()) {
        return;
    }
    runCommand(
        [trimmed](SessionRepository& r, Completion done) { r.sendText(trimmed, std::move(done)); },
        [this, trimmed] { setState(state_.withSentMessage(trimmed)); });
}

void SessionController::sendFile(const QString& path) {
    runCommand(
        [path](SessionRepository& r, Completion done) { r.sendFile(path, std::move(done)); });
}

void SessionController::respondToFile(std::uint32_t id, bool accept) {
    runCommand([id, accept](SessionRepository& r,
                            Completion done) { r.respondToFile(id, accept, std::move(done)); },
               [this, id, accept] {
                   // A refused transfer leaves the list once the repository has answered; an
                   // accepted one stays so its progress can be followed.
                   if (!accept) {
                       setState(state_.withoutTransfer(id));
                   }
               });
}

void SessionController::cancelFile(std::uint32_t id) {
    runCommand([id](SessionRepository& r, Completion done) { r.cancelFile(id, std::move(done)); });
}

// Removes the transfer from the local state only; the repository is not told, so a running
// transfer needs cancelFile.
void SessionController::dismissFile(std::uint32_t id) {
    setState(state_.withoutTransfer(id));
}

void SessionController::screenShareStart() {
    runCommand([](SessionRepository& r, Completion done) { r.screenShareStart(std::move(done)); },
               [this] {
                   // This also runs after a failed command, so sharing is marked as on only if the
                   // session is still open and carries no error.
                   if (state_.phase != SessionPhase::closed && !state_.errorCode) {
                       setState(state_.copyWith({.screenSharing = true}));
                   }
               });
}

void SessionController::screenShareStop() {
    runCommand([](SessionRepository& r, Completion done) { r.screenShareStop(std::move(done)); },
               [this] { setState(state_.copyWith({.screenSharing = false})); });
}

void SessionController::sendInputEvent(const InputEventDto& event) {
    runCommand([event](SessionRepository& r, Completion done) {
        r.sendInputEvent(event, std::move(done));
    });
}

void SessionController::sendCtrlAltDel() {
    constexpr std::uint32_t control = 17, alt = 18, del = 46;
    const auto key = [](const char* kind, std::uint32_t code) {
        return InputEventDto{.kind = QString::fromLatin1(kind), .code = code};
    };
    // The keys are released in reverse order, so Ctrl and Alt are still down while Delete is
    // pressed and released, and each press has its release. The six commands are issued in turn
    // without waiting for one another's completion.
    for (const InputEventDto& event :
         {key("key_down", control), key("key_down", alt), key("key_down", del),
          key("key_up", del), key("key_up", alt), key("key_up", control)}) {
        sendInputEvent(event);
    }
}

void SessionController::setAudioEnabled(bool enabled) {
    runCommand([enabled](SessionRepository& r,
                         Completion done) { r.setAudio(enabled, std::move(done)); },
               [this, enabled] {
                   // As in screenShareStart, the flag follows the answer and stays as it was after
                   // an error.
                   if (state_.phase != SessionPhase::closed && !state_.errorCode) {
                       setState(state_.copyWith({.audioEnabled = enabled}));
                   }
               });
}

bool SessionController::openContainingFolder(std::uint32_t id) {
    for (const FileTransfer& t : state_.transfers) {
        // Only a received file that is complete and has a path qualifies; otherwise the result is
        // false and nothing is opened.
        if (t.id == id && !t.outgoing && t.status == FileTransferStatus::done && t.path &&
            !t.path->isEmpty()) {
            // The file name is dropped: for /home/u/a.txt the folder /home/u is opened.
            return openFolder_(QUrl::fromLocalFile(QFileInfo(*t.path).absolutePath()));
        }
    }
    return false;
}

// Closes the session and calls `ended` when the state becomes closed, or at once, before
// returning, if there is no session to wait for. Unlike endCurrent it leaves subscription_ in
// place, because the closing event has to arrive through it.
void SessionController::shutdown(std::function<void()> ended) {
    if (state_.phase == SessionPhase::idle || state_.phase == SessionPhase::closed ||
        !subscription_) {
        ended();
        return;
    }
    // Stored before the command is sent, since the close could complete during the call. One
    // callback is held at a time.
    onShutdown_ = std::move(ended);
    // The session's Closed (or a failed close: it had ended already) closes the state, and
    // that calls `ended`.
    runCommand([](SessionRepository& r, Completion done) { r.close(std::move(done)); });
}

// Ends any session and returns to the default state with a cleared canvas, without subscribing
// again.
void SessionController::reset() {
    QPointer<SessionController> self(this);
    endCurrent([self] {
        if (!self) {
            return;
        }
        if (self->canvas_) {
            self->canvas_->clear();
        }
        self->setState(SessionState{});
    });
}

}  // namespace varnik::app
