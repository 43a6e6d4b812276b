#pragma once
// The current session as the screens show it: an immutable value that each event replaces.

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

#include "features/connection/domain/session_event.hpp"

namespace varnik::app {

enum class SessionRole { host, viewer };

// Screens compare phases by this order.
enum class SessionPhase {
    idle,
    preparing,
    waitingForViewer,
    connecting,
    awaitingApproval,
    awaitingHost,
    active,
    closed,
};

enum class FileTransferStatus { offered, waiting, running, done, failed };

// The chat keeps this many of the newest messages.
inline constexpr qsizetype maxChatMessages = 1000;
// The file list keeps about this many rows: beyond it finished rows (done or failed) leave, oldest
// first; a row still under way never does.
inline constexpr qsizetype maxTransferRows = 500;

struct ChatMessage {
    QString text;
    bool mine = false;  // sent by this side

    bool operator==(const ChatMessage&) const = default;
};

struct FileTransfer {
    std::uint32_t id = 0;
    QString name;  // empty when unknown
    std::int64_t size = 0;
    bool outgoing = false;
    FileTransferStatus status = FileTransferStatus::offered;
    std::int64_t done = 0;  // bytes transferred
    std::optional<QString> path;
    std::optional<QString> errorCode;

    // done / size clamped to 0…1; absent while the size is unknown (0).
    std::optional<double> fraction() const;

    // The status is always replaced, the other fields only when given.
    FileTransfer copyWith(FileTransferStatus newStatus, std::optional<std::int64_t> newDone = {},
                          std::optional<QString> newPath = {},
                          std::optional<QString> newErrorCode = {}) const;

    bool operator==(const FileTransfer&) const = default;
};

struct SessionState {
    std::optional<SessionRole> role;
    SessionPhase phase = SessionPhase::idle;
    std::optional<QString> inviteCode;
    // The invite's expiry in seconds since 1970-01-01 UTC, when the core said.
    std::optional<std::uint32_t> inviteExpiresAtUnix;
    std::optional<QString> answerCode;
    std::optional<QString> peerName;
    std::optional<QString> sas;
    PermissionSet permissions;
    QList<ChatMessage> messages;  // oldest first
    // How many older messages have left `messages` to keep it within maxChatMessages since the
    // session started; a list model tells a shortened front from a new list by it.
    std::uint64_t messagesDropped = 0;
    std::optional<QString> errorCode;
    std::optional<QString> answerRejectedReason;
    std::optional<QString> nat;
    bool hasScreen = false;
    // Viewer: the host stopped sharing and has not shared again since.
    bool screenStopped = false;
    bool screenSharing = false;
    // Viewer: the host's sound plays here. Host: its sound goes out while it shares. On when a
    // session starts.
    bool audioEnabled = true;
    QList<FileTransfer> transfers;  // in arrival order
    // The peer has sent nothing for longer than a healthy connection stays quiet, and for how
    // many whole seconds, as the core last said.
    bool peerSilent = false;
    std::uint32_t peerSilentSeconds = 0;
    // The session ended after a search that heard nothing at all from the host.
    bool peerUnheard = false;

    // Fields to replace in copyWith; an absent field is kept. An optional field can therefore
    // not be cleared, except answerRejectedReason through clearAnswerRejected.
    struct Changes {
        std::optional<SessionPhase> phase;
        std::optional<QString> inviteCode;
        std::optional<std::uint32_t> inviteExpiresAtUnix;
        std::optional<QString> answerCode;
        std::optional<QString> peerName;
        std::optional<QString> sas;
        std::optional<PermissionSet> permissions;
        std::optional<QList<ChatMessage>> messages;
        std::optional<QString> errorCode;
        std::optional<QString> answerRejectedReason;
        std::optional<QString> nat;
        std::optional<bool> hasScreen;
        std::optional<bool> screenStopped;
        std::optional<bool> screenSharing;
        std::optional<bool> audioEnabled;
        std::optional<QList<FileTransfer>> transfers;
        std::optional<bool> peerSilent;
        std::optional<std::uint32_t> peerSilentSeconds;
        std::optional<bool> peerUnheard;
        bool clearAnswerRejected = false;
    };

    SessionState copyWith(const Changes& changes) const;

    // The idle state with the role set, preparing.
    static SessionState started(SessionRole role);
    // Ended with an error code: closed, not sharing.
    SessionState failed(const QString& code) const;

    bool hasHardNat() const { return nat == QStringLiteral("hard"); }

    // The state after `event`, or nothing when the event leaves the state as it is (progress or
    // completion of a transfer this state does not know).
    std::optional<SessionState> apply(const SessionEvent& event) const;

    SessionState withoutTransfer(std::uint32_t id) const;
    SessionState withSentMessage(const QString& text) const;
    // `message` after the others; the oldest leave beyond maxChatMessages.
    SessionState withMessage(const ChatMessage& message) const;

    bool operator==(const SessionState&) const = default;
};

}  // namespace varnik::app
