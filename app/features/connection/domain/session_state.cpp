/*
 * Computes the state of a session as a chain of values: each method is const and returns a changed
 * copy, leaving the old state as it was. apply() turns one session event into the next state,
 * mostly through copyWith(), which overwrites just the fields it is given. Chat lines and transfer
 * rows go through helpers that keep both lists bounded. Since the result depends only on the
 * current state and the event, events must be applied in the order they were emitted.
 */
#include "features/connection/domain/session_state.hpp"

#include <algorithm>

namespace varnik::app {

namespace {

// Joins several lambdas into one visitor. There is no catch-all among those in apply(), so a new
// event type without its own handler fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// An absent value means "leave the field alone".
template <typename T>
void replace(T& field, const std::optional<T>& value) {
    if (value) {
        field = *value;
    }
}

// For fields that are optional themselves. Absent still means "keep", so this can set such a field
// but never empty it; that is why copyWith() needs clearAnswerRejected.
template <typename T>
void replace(std::optional<T>& field, const std::optional<T>& value) {
    if (value) {
        field = value;
    }
}

bool hasTransfer(const QList<FileTransfer>& transfers, std::uint32_t id) {
    return std::any_of(transfers.begin(), transfers.end(),
                       [id](const FileTransfer& t) { return t.id == id; });
}

// Only rows in these two states may be dropped to make room.
bool finished(const FileTransfer& t) {
    return t.status == FileTransferStatus::done || t.status == FileTransferStatus::failed;
}

// Appends `entry`, then lets the oldest finished rows go while there are too many.
QList<FileTransfer> appended(const QList<FileTransfer>& transfers, const FileTransfer& entry) {
    QList<FileTransfer> next = transfers;
    next.append(entry);
    while (next.size() > maxTransferRows) {
        const auto oldest = std::find_if(next.begin(), next.end(), finished);
        // Every row is still open, so the list is allowed to exceed maxTransferRows rather than
        // lose a transfer the user may have to act on.
        if (oldest == next.end()) {
            break;
        }
        next.erase(oldest);
    }
    return next;
}

// Replaces every entry with the same id, or appends when there is none.
QList<FileTransfer> withTransfer(const QList<FileTransfer>& transfers, const FileTransfer& entry) {
    // Only a new id can make the list longer, so the limit is applied on this path alone. A known
    // id keeps its position in the list.
    if (!hasTransfer(transfers, entry.id)) {
        return appended(transfers, entry);
    }
    QList<FileTransfer> next = transfers;
    for (FileTransfer& t : next) {
        if (t.id == entry.id) {
            t = entry;
        }
    }
    return next;
}

}  // namespace

std::optional<double> FileTransfer::fraction() const {
    // An empty file or unknown size has no fraction, and this also avoids a division by zero.
    // Otherwise 50 of 200 bytes gives 0.25, and 250 of 200 is held at 1.0.
    if (size <= 0) {
        return std::nullopt;
    }
    return std::clamp(double(done) / double(size), 0.0, 1.0);
}

// The status is always set, while each absent argument keeps the row's present value. The id,
// name, size and direction cannot be changed here.
FileTransfer FileTransfer::copyWith(FileTransferStatus newStatus,
                                    std::optional<std::int64_t> newDone,
                                    std::optional<QString> newPath,
                                    std::optional<QString> newErrorCode) const {
    FileTransfer copy = *this;
    copy.status = newStatus;
    replace(copy.done, newDone);
    replace(copy.path, newPath);
    replace(copy.errorCode, newErrorCode);
    return copy;
}

// Each field of Changes has to be passed on here by hand; one without its line would be silently
// ignored.
SessionState SessionState::copyWith(const Changes& c) const {
    SessionState next = *this;
    replace(next.phase, c.phase);
    replace(next.inviteCode, c.inviteCode);
    replace(next.inviteExpiresAtUnix, c.inviteExpiresAtUnix);
    replace(next.answerCode, c.answerCode);
    replace(next.peerName, c.peerName);
    replace(next.sas, c.sas);
    replace(next.permissions, c.permissions);
    replace(next.messages, c.messages);
    replace(next.errorCode, c.errorCode);
    replace(next.answerRejectedReason, c.answerRejectedReason);
    replace(next.nat, c.nat);
    replace(next.hasScreen, c.hasScreen);
    replace(next.screenStopped, c.screenStopped);
    replace(next.screenSharing, c.screenSharing);
    replace(next.audioEnabled, c.audioEnabled);
    replace(next.transfers, c.transfers);
    replace(next.peerSilent, c.peerSilent);
    replace(next.peerSilentSeconds, c.peerSilentSeconds);
    replace(next.peerUnheard, c.peerUnheard);
    // Comes after the replacements, so clearing wins if a new reason is given in the same change.
    if (c.clearAnswerRejected) {
        next.answerRejectedReason.reset();
    }
    return next;
}

// Starts from a default state, so chat, transfers and codes of an earlier session do not carry
// over.
SessionState SessionState::started(SessionRole role) {
    SessionState state;
    state.role = role;
    state.phase = SessionPhase::preparing;
    return state;
}

// Keeps everything else, so the chat and the transfer rows can still be shown after the failure.
SessionState SessionState::failed(const QString& code) const {
    return copyWith({.phase = SessionPhase::closed, .errorCode = code, .screenSharing = false});
}

// An unknown id gives a state with the same rows.
SessionState SessionState::withoutTransfer(std::uint32_t id) const {
    QList<FileTransfer> kept;
    for (const FileTransfer& t : transfers) {
        if (t.id != id) {
            kept.append(t);
        }
    }
    return copyWith({.transfers = kept});
}

SessionState SessionState::withSentMessage(const QString& text) const {
    // The flag marks a line sent from this side; TextReceived passes false.
    return withMessage({text, true});
}

SessionState SessionState::withMessage(const ChatMessage& message) const {
    SessionState next = *this;
    next.messages.append(message);
    // With one line too many, `over` is 1: the oldest line goes and messagesDropped rises by 1. A
    // remaining line's index plus messagesDropped is therefore the same before and after the trim.
    if (const qsizetype over = next.messages.size() - maxChatMessages; over > 0) {
        next.messages.remove(0, over);
        next.messagesDropped += std::uint64_t(over);
    }
    return next;
}

// Returns nothing when the event changes nothing: news of a clipboard text, a repeated offer, or
// progress or completion of a transfer that has no row. The caller then keeps the state it has.
std::optional<SessionState> SessionState::apply(const SessionEvent& event) const {
    // Changes one transfer in place; no such transfer leaves the state as it is.
    const auto updated = [this](std::uint32_t id, auto change) -> std::optional<SessionState> {
        if (!hasTransfer(transfers, id)) {
            return std::nullopt;
        }
        // Works on a copy of the list, since the current state must stay as it is.
        QList<FileTransfer> next = transfers;
        for (FileTransfer& t : next) {
            if (t.id == id) {
                t = change(t);
            }
        }
        return copyWith({.transfers = next});
    };
    // Adds a row or replaces the whole row with that id, unlike `updated`, which alters an
    // existing row and never adds one.
    const auto put = [this](const FileTransfer& entry) {
        return copyWith({.transfers = withTransfer(transfers, entry)});
    };

    return std::visit(
        Overloaded{
            [&](const SessionPreparing&) -> std::optional<SessionState> {
                return copyWith({.phase = SessionPhase::preparing});
            },
            [&](const NetworkInfo& e) -> std::optional<SessionState> {
                return copyWith({.nat = e.nat});
            },
            [&](const InviteReady& e) -> std::optional<SessionState> {
                // An expiry of 0 means unknown and is turned into an absent value, so 0 is never
                // stored as if it were a time.
                return copyWith({.phase = SessionPhase::waitingForViewer,
                                 .inviteCode = e.code,
                                 .inviteExpiresAtUnix =
                                     e.expiresAtUnix != 0
                                         ? std::optional<std::uint32_t>(e.expiresAtUnix)
                                         : std::nullopt});
            },
            [&](const AnswerReady& e) -> std::optional<SessionState> {
                // The phase stays as it is; SessionConnecting moves it on.
                return copyWith({.answerCode = e.code});
            },
            [&](const AnswerRejected& e) -> std::optional<SessionState> {
                // Only the reason is recorded, with no change of phase. It stays until
                // SessionConnecting clears it.
                return copyWith({.answerRejectedReason = e.reason});
            },
            [&](const SessionConnecting&) -> std::optional<SessionState> {
                return copyWith({.phase = SessionPhase::connecting, .clearAnswerRejected = true});
            },
            [&](const AwaitingApproval& e) -> std::optional<SessionState> {
                return copyWith({.phase = SessionPhase::awaitingApproval,
                                 .peerName = e.peerName,
                                 .sas = e.sas});
            },
            [&](const AwaitingHost& e) -> std::optional<SessionState> {
                return copyWith(
                    {.phase = SessionPhase::awaitingHost, .peerName = e.peerName, .sas = e.sas});
            },
            [&](const SessionActive& e) -> std::optional<SessionState> {
                // The permissions are replaced as a set, not added to those held before.
                return copyWith({.phase = SessionPhase::active,
                                 .peerName = e.peerName,
                                 .permissions = e.permissions});
            },
            [&](const TextReceived& e) -> std::optional<SessionState> {
                return withMessage({e.text, false});
            },
            [&](const ScreenFrame&) -> std::optional<SessionState> {
                // The state records only that there is something to show; the pixels are not kept
                // in it.
                return copyWith({.hasScreen = true, .screenStopped = false});
            },
            [&](const ScreenImage&) -> std::optional<SessionState> {
                return copyWith({.hasScreen = true, .screenStopped = false});
            },
            [&](const ScreenStopped&) -> std::optional<SessionState> {
                // Both flags change together, which tells a stopped share from one that has not
                // shown anything yet.
                return copyWith({.hasScreen = false, .screenStopped = true});
            },
            // The text is on the clipboard already; nothing on the screen changes.
            [&](const ClipboardReceived&) -> std::optional<SessionState> { return std::nullopt; },
            [&](const PeerSilent& e) -> std::optional<SessionState> {
                return copyWith({.peerSilent = true, .peerSilentSeconds = e.seconds});
            },
            [&](const PeerBack&) -> std::optional<SessionState> {
                // The count is set to 0 explicitly, because leaving it out would keep the last
                // number of seconds.
                return copyWith({.peerSilent = false, .peerSilentSeconds = 0u});
            },
            [&](const SessionClosed& e) -> std::optional<SessionState> {
                // A normal end carries no reason; copyWith then keeps whatever code an earlier
                // failure left.
                return copyWith({.phase = SessionPhase::closed,
                                 .errorCode = e.reason,
                                 .screenSharing = false,
                                 .peerSilent = false,
                                 .peerUnheard = e.peerUnheard});
            },
            [&](const FileOffered& e) -> std::optional<SessionState> {
                // An id keeps the row of its first offer, so that Accept on a row always
                // answers the offer the row shows.
                if (hasTransfer(transfers, e.id)) {
                    return std::nullopt;
                }
                return put({.id = e.id,
                            .name = e.name,
                            .size = e.size,
                            .outgoing = false,
                            .status = FileTransferStatus::offered});
            },
            [&](const FileTransferStarted& e) -> std::optional<SessionState> {
                // Replaces the row of an accepted offer in place, with the fields not named here
                // back at their defaults. An outgoing file waits until its first progress event
                // sets it running, while an incoming one runs at once.
                return put({.id = e.id,
                            .name = e.name,
                            .size = e.size,
                            .outgoing = e.outgoing,
                            .status = e.outgoing ? FileTransferStatus::waiting
                                                 : FileTransferStatus::running});
            },
            [&](const FileTransferProgress& e) -> std::optional<SessionState> {
                return updated(e.id, [&](const FileTransfer& t) {
                    // The path and error code are left out and so keep their values.
                    return t.copyWith(FileTransferStatus::running, e.done);
                });
            },
            [&](const FileTransferFinished& e) -> std::optional<SessionState> {
                return updated(e.id, [&](const FileTransfer& t) {
                    // Sets the done count to the full size, so the row reads as complete whatever
                    // the last progress said. Without a path in the event, the row's path stays as
                    // it was.
                    return t.copyWith(FileTransferStatus::done, t.size, e.path);
                });
            },
            [&](const FileTransferFailed& e) -> std::optional<SessionState> {
                if (hasTransfer(transfers, e.id)) {
                    return updated(e.id, [&](const FileTransfer& t) {
                        // The two absent arguments keep the bytes done so far and the path, so the
                        // row still shows how far the transfer got.
                        return t.copyWith(FileTransferStatus::failed, std::nullopt, std::nullopt,
                                          e.reason);
                    });
                }
                // A failure can come for an id with no row, such as a transfer that never started.
                // It gets a nameless row of its own so that the error is still shown; its size of
                // 0 means fraction() gives nothing.
                return copyWith({.transfers = appended(transfers, {.id = e.id,
                                                                   .name = QString(),
                                                                   .size = 0,
                                                                   .outgoing = true,
                                                                   .status = FileTransferStatus::failed,
                                                                   .errorCode = e.reason})});
            },
        },
        event);
}

}  // namespace varnik::app
