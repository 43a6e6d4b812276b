#pragma once

// The control messages of a session and their framing on the control stream: each frame is a
// LEB128 length prefix of one to three bytes, then the payload (message tag, then the message's
// fields in a fixed order). Also the reading loop that turns a control stream into messages.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "common/error_code.hpp"
#include "session/input_event.hpp"

namespace varnik::session {

namespace msg {

inline constexpr std::uint16_t protocol_version = 1;
inline constexpr std::string_view version_text = "0.1.0";
// `Hello::capabilities` bit: this side can decode H.264.
inline constexpr std::uint32_t capability_h264 = 0x01;
// `Hello::capabilities` bit of a host: it takes TypeText and types it as the characters
// themselves. A viewer sends TypeText only to a host that announces it.
inline constexpr std::uint32_t capability_text_input = 0x02;
// `Hello::capabilities` bit of a viewer: it draws the host's pointer from CursorShape and
// CursorPosition. A host sends them only to a viewer that announces it.
inline constexpr std::uint32_t capability_cursor = 0x04;

// The longest text one TypeText carries, in bytes of UTF-8; a longer one is a malformed payload.
inline constexpr std::size_t max_typed_text_bytes = 16 * 1024;

struct Hello {
    std::uint16_t protocol = protocol_version;
    std::string version{version_text};
    std::string device_name{};
    std::uint32_t capabilities = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct AccessRequest {
    std::uint8_t permissions = 0;
    std::optional<std::string> password{};
    friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
};
struct AccessDecision {
    bool accepted = false;
    std::uint8_t permissions = 0;
    std::optional<ErrorCode> reason{};
    friend bool operator==(const AccessDecision&, const AccessDecision&) = default;
};
struct Chat {
    std::string text{};
    friend bool operator==(const Chat&, const Chat&) = default;
};
struct Ping {
    std::uint64_t value = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    std::uint64_t value = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct Bye {
    std::optional<ErrorCode> reason{};
    friend bool operator==(const Bye&, const Bye&) = default;
};
struct ScreenStarted {
    friend bool operator==(const ScreenStarted&, const ScreenStarted&) = default;
};
struct ScreenStopped {
    friend bool operator==(const ScreenStopped&, const ScreenStopped&) = default;
};
struct Input {
    InputEvent event{};
    friend bool operator==(const Input&, const Input&) = default;
};
struct Clipboard {
    std::string text{};
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct FileOffer {
    std::uint32_t id = 0;
    std::string name{};
    std::uint64_t size = 0;  // bytes
    friend bool operator==(const FileOffer&, const FileOffer&) = default;
};
struct FileAnswer {
    std::uint32_t id = 0;
    bool accept = false;
    friend bool operator==(const FileAnswer&, const FileAnswer&) = default;
};
struct FileCancel {
    std::uint32_t id = 0;
    friend bool operator==(const FileCancel&, const FileCancel&) = default;
};
struct KeyframeRequest {
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
// Text the viewer's user typed, to be entered on the host as these characters (not as the key
// presses of some layout). Peers that predate it skip it as a message of a newer version.
struct TypeText {
    std::string text{};
    friend bool operator==(const TypeText&, const TypeText&) = default;
};

}  // namespace msg

// The alternative's index is its wire tag (0…15); the order must not change, and new messages go
// at the end, where older peers skip them.
using SessionMessage = std::variant<msg::Hello, msg::AccessRequest, msg::AccessDecision, msg::Chat,
                                    msg::Ping, msg::Pong, msg::Bye, msg::ScreenStarted,
                                    msg::ScreenStopped, msg::Input, msg::Clipboard, msg::FileOffer,
                                    msg::FileAnswer, msg::FileCancel, msg::KeyframeRequest,
                                    msg::TypeText>;

inline constexpr std::uint32_t highest_message_tag = std::variant_size_v<SessionMessage> - 1;
inline constexpr std::size_t max_frame_payload = 1024 * 1024;  // bytes

struct FrameError {
    enum class Kind { TooLarge, MalformedPrefix, MalformedPayload, EncodeFailed };
    Kind kind;
    std::size_t size = 0;  // the payload length that TooLarge names

    std::string text() const;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The payload alone: tag, then fields. Fails with EncodeFailed when a string is not valid UTF-8.
std::expected<Bytes, FrameError> encode_payload(const SessionMessage& message);
// Reads the fields the message's tag defines and ignores whatever follows them. Any tag above
// `highest_message_tag` is MalformedPayload here; `decode_frame` skips such frames instead.
std::expected<SessionMessage, FrameError> decode_payload(ByteView payload);

// Length prefix and payload; refuses payloads above `max_frame_payload`.
std::expected<Bytes, FrameError> encode_frame(const SessionMessage& message);

struct NeedMore {
    friend bool operator==(const NeedMore&, const NeedMore&) = default;
};
// A whole frame from a newer protocol version (unknown tag); drop `bytes` from the buffer.
struct SkipFrame {
    std::size_t bytes = 0;
    friend bool operator==(const SkipFrame&, const SkipFrame&) = default;
};
struct DecodedFrame {
    SessionMessage message;
    std::size_t consumed = 0;  // prefix plus payload
};
using FrameDecode = std::variant<DecodedFrame, NeedMore, SkipFrame, FrameError>;

// Looks at the front of a receive buffer; never consumes anything itself.
FrameDecode decode_frame(ByteView buffer);

// The receive buffer of one control stream. Consumed bytes are dropped lazily, so a burst of small
// frames costs one move of the remainder per read rather than one per frame.
class ReceiveBuffer {
  public:
    static constexpr std::size_t read_size = 16 * 1024;  // bytes asked for per stream read

    // The next complete message, skipping (and logging) frames of newer versions; nothing when
    // the buffer needs more bytes.
    std::expected<std::optional<SessionMessage>, FrameError> next_message();

    // Zero-filled room for one read at the end of the buffer; `commit` keeps the first `count`
    // bytes of it and must follow before the next `prepare`.
    std::span<std::uint8_t> prepare();
    void commit(std::size_t count);

    std::size_t buffered() const { return bytes_.size() - start_; }

  private:
    Bytes bytes_;
    std::size_t start_ = 0;
};

struct EndOfStream {
    friend bool operator==(const EndOfStream&, const EndOfStream&) = default;
};
template <class E>
using ReceiveError = std::variant<EndOfStream, FrameError, E>;

// The error type of a stream whose `read_some(std::span<std::uint8_t>)` returns
// `asio::awaitable<std::expected<std::size_t, E>>`; a read of zero bytes means the peer finished
// its side of the stream.
template <class Stream>
using read_error_t = typename decltype(std::declval<Stream&>().read_some(
    std::declval<std::span<std::uint8_t>>()))::value_type::error_type;

// Reads the next control message from `stream`, keeping unread bytes in `buffer` for the next
// call. The buffer belongs to the stream and lives as long as it.
template <class Stream>
asio::awaitable<std::expected<SessionMessage, ReceiveError<read_error_t<Stream>>>> receive_message(
    Stream& stream, ReceiveBuffer& buffer) {
    using Error = ReceiveError<read_error_t<Stream>>;
    for (;;) {
        auto next = buffer.next_message();
        if (!next) {
            co_return std::unexpected(Error{std::in_place_type<FrameError>, next.error()});
        }
        if (*next) {
            co_return std::move(**next);
        }
        auto read = co_await stream.read_some(buffer.prepare());
        if (!read) {
            buffer.commit(0);
            co_return std::unexpected(Error{std::in_place_index<2>, std::move(read.error())});
        }
        buffer.commit(*read);
        if (*read == 0) {
            co_return std::unexpected(Error{std::in_place_type<EndOfStream>});
        }
    }
}

}  // namespace varnik::session
