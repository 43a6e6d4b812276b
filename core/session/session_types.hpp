#pragma once

// The records that cross between the Core API and a running session: the commands queued to it,
// the events it emits, and the handle through which commands travel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/experimental/concurrent_channel.hpp>

#include "common/bytes.hpp"
#include "common/error_code.hpp"
#include "net/nat_type.hpp"
#include "session/input_event.hpp"

namespace varnik::session {

namespace command {
struct SubmitAnswer {
    std::string answer_code;
};
struct Approve {
    std::uint8_t permissions = 0;
};
struct Reject {};
struct SendText {
    std::string text;
};
struct SendFile {
    std::string path;
};
struct FileRespond {
    std::uint32_t transfer_id = 0;
    bool accept = false;
};
struct FileCancel {
    std::uint32_t transfer_id = 0;
};
struct ScreenShareStart {};
struct ScreenShareStop {};
struct SelectMonitor {
    std::uint32_t monitor_index = 0;
};
struct Input {
    InputEvent event;
};
// Text for the host to type as its characters; only for a host that takes typed text.
struct TypeText {
    std::string text;
};
// Sound on or off. Viewer: off refuses the host's audio streams. Host: off sends no sound.
struct SetAudio {
    bool enabled = true;
};
struct Close {};
}  // namespace command

using SessionCommand =
    std::variant<command::SubmitAnswer, command::Approve, command::Reject, command::SendText,
                 command::SendFile, command::FileRespond, command::FileCancel,
                 command::ScreenShareStart, command::ScreenShareStop, command::SelectMonitor,
                 command::Input, command::SetAudio, command::Close, command::TypeText>;

// Events carry the core's own types; the Core API turns each into the update of the same name.
namespace event {
struct Preparing {};
struct NetworkInfo {
    net::NatType nat = net::NatType::Unknown;
};
struct InviteReady {
    std::string code;
    std::uint32_t expires_at_unix = 0;
};
struct AnswerReady {
    std::string code;
};
struct AnswerRejected {
    ErrorCode reason = ErrorCode::InternalError;
};
struct Connecting {};
struct AwaitingApproval {
    std::string peer_name;
    std::string sas;
};
struct AwaitingHost {
    std::string peer_name;
    std::string sas;
};
struct Active {
    std::string peer_name;
    std::uint8_t permissions = 0;
    // Viewer: the host takes typed text (command::TypeText); otherwise text goes as key presses.
    bool peer_takes_text = false;
};
struct Text {
    std::string text;
};
struct ScreenFrame {
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    Bytes jpeg;
};
struct ScreenImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};
struct Closed {
    std::optional<ErrorCode> reason;  // absent for a normal end
    // Only with ConnNatTraversalFailed: the search for the peer heard nothing from it at all (no
    // probe, no datagram from its addresses, no LAN answer), so it is most likely gone or no
    // longer waiting for this code rather than out of reach of this network.
    bool peer_unheard = false;
};
struct FileOffer {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
};
struct FileStarted {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    bool outgoing = false;
};
struct FileProgress {
    std::uint32_t id = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
struct FileFinished {
    std::uint32_t id = 0;
    bool outgoing = false;
    std::string path;
};
struct FileFailed {
    std::uint32_t id = 0;
    ErrorCode reason = ErrorCode::FileTransferFailed;
};
// The peer's clipboard text has arrived (and was put on this clipboard where there is one).
struct ClipboardReceived {
    std::uint32_t characters = 0;
};
// Viewer: the host stopped sharing its screen; nothing more of that share will arrive.
struct ScreenStopped {};
// Nothing has arrived from the peer for `seconds` whole seconds, longer than a healthy quiet
// connection stays silent; repeated as the count grows, until PeerBack or the end.
struct PeerSilent {
    std::uint32_t seconds = 0;
};
// Data flows from the peer again after PeerSilent.
struct PeerBack {};
}  // namespace event

// The variant order is the update order of the Core API.
using SessionEvent =
    std::variant<event::Preparing, event::NetworkInfo, event::InviteReady, event::AnswerReady,
                 event::AnswerRejected, event::Connecting, event::AwaitingApproval,
                 event::AwaitingHost, event::Active, event::Text, event::ScreenFrame,
                 event::ScreenImage, event::Closed, event::FileOffer, event::FileStarted,
                 event::FileProgress, event::FileFinished, event::FileFailed,
                 event::ClipboardReceived, event::ScreenStopped, event::PeerSilent,
                 event::PeerBack>;

using CommandChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, SessionCommand)>;
using EventChannel = asio::experimental::concurrent_channel<void(asio::error_code, SessionEvent)>;

// Bounded so that a fast caller waits for room instead of growing memory.
inline constexpr std::size_t command_queue_capacity = 64;
inline constexpr std::size_t event_queue_capacity = 16;

// Handle of a running session. Copies share one command queue; once the session has ended and
// closed its queue, sending fails.
struct SessionHandle {
    std::shared_ptr<CommandChannel> commands;
};

// What starting a session yields: the handle and the session's event source.
struct StartedSession {
    SessionHandle handle;
    std::shared_ptr<EventChannel> events;
};

}  // namespace varnik::session
