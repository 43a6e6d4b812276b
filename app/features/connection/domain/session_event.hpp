#pragma once
// The domain events of one session, one record per update the core delivers.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <variant>

namespace varnik::app {

enum class SessionPermission { view, control, clipboard, files };

// A set of permissions; bit i stands for the permission with ordinal i (not for the core's
// permission bits, which the data layer reads from the core when it converts).
class PermissionSet {
  public:
    PermissionSet() = default;
    PermissionSet(std::initializer_list<SessionPermission> members) {
        for (SessionPermission member : members) {
            insert(member);
        }
    }

    bool contains(SessionPermission p) const { return (members_ & bit(p)) != 0; }
    void insert(SessionPermission p) { members_ |= bit(p); }
    bool empty() const { return members_ == 0; }
    bool operator==(const PermissionSet&) const = default;

  private:
    static std::uint8_t bit(SessionPermission p) { return std::uint8_t(1u << int(p)); }

    std::uint8_t members_ = 0;
};

struct SessionPreparing {};
struct NetworkInfo {
    QString nat;
};
struct InviteReady {
    QString code;
    // When the invite stops being accepted, in seconds since 1970-01-01 UTC; 0 when unknown.
    std::uint32_t expiresAtUnix = 0;
};
struct AnswerReady {
    QString code;
};
struct AnswerRejected {
    QString reason;
};
struct SessionConnecting {};
struct AwaitingApproval {
    QString peerName;
    QString sas;
};
struct AwaitingHost {
    QString peerName;
    QString sas;
};
struct SessionActive {
    QString peerName;
    PermissionSet permissions;
};
struct TextReceived {
    QString text;
};
// One JPEG tile of the host's screen, placed at (x, y) of a frame of frameWidth x frameHeight.
struct ScreenFrame {
    QByteArray jpeg;
    std::uint32_t frameWidth = 0;
    std::uint32_t frameHeight = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
// A whole decoded picture: width * height * 4 bytes, RGBA, rows top to bottom.
struct ScreenImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    QByteArray rgba;
};
struct SessionClosed {
    std::optional<QString> reason;  // absent for a normal end, else an error code
    // The viewer's search heard nothing at all from the host (only with the network code).
    bool peerUnheard = false;
};
struct FileOffered {
    std::uint32_t id = 0;
    QString name;
    std::int64_t size = 0;
};
struct FileTransferStarted {
    std::uint32_t id = 0;
    QString name;
    std::int64_t size = 0;
    bool outgoing = false;
};
struct FileTransferProgress {
    std::uint32_t id = 0;
    std::int64_t done = 0;
};
struct FileTransferFinished {
    std::uint32_t id = 0;
    std::optional<QString> path;
};
struct FileTransferFailed {
    std::uint32_t id = 0;
    QString reason;
};
struct ClipboardReceived {
    std::uint32_t characters = 0;
};
// The host stopped sharing its screen: the picture shown so far is stale.
struct ScreenStopped {};
// Nothing has arrived from the peer for this many whole seconds; repeated as the count grows.
struct PeerSilent {
    std::uint32_t seconds = 0;
};
// Data flows from the peer again.
struct PeerBack {};

using SessionEvent =
    std::variant<SessionPreparing, NetworkInfo, InviteReady, AnswerReady, AnswerRejected,
                 SessionConnecting, AwaitingApproval, AwaitingHost, SessionActive, TextReceived,
                 ScreenFrame, ScreenImage, SessionClosed, FileOffered, FileTransferStarted,
                 FileTransferProgress, FileTransferFinished, FileTransferFailed,
                 ClipboardReceived, ScreenStopped, PeerSilent, PeerBack>;

}  // namespace varnik::app
