/*
 * Turns session messages into bytes and back, and cuts a control stream's bytes into frames. On
 * the way out, encode_frame calls encode_payload, which writes the variant index as the tag and
 * lets a write_fields overload append the fields through a FieldWriter. On the way in,
 * ReceiveBuffer::next_message runs decode_frame over its unread bytes, and decode_payload then
 * lets read_message pick the fields by tag. Writer and reader each keep a sticky failure flag that
 * is tested after the fields. A write_fields overload and the read_message case for its tag must
 * agree on field order.
 */
#include "session/messages.hpp"

#include <algorithm>
#include <bit>

#include "common/log.hpp"

namespace varnik::session {
namespace {

constexpr std::uint32_t input_tag_count = std::variant_size_v<InputEvent>;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteView text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint8_t lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        std::uint32_t smallest = 0;
        // The lead byte gives the sequence length, the first payload bits and the smallest code
        // point that needs this length. For E2 82 AC the length is 3 and the point grows from 0x02
        // to 0x82 to 0x20AC, which is above 0x800 and so accepted.
        if ((lead & 0xe0) == 0xc0) {
            length = 2, point = lead & 0x1f, smallest = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3, point = lead & 0x0f, smallest = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4, point = lead & 0x07, smallest = 0x10000;
        } else {
            // A continuation byte in lead position, or a lead of 0xF8 and above, starts no
            // sequence.
            return false;
        }
        // Since i is below the size here, the subtraction cannot wrap; a sequence cut off by the
        // end of the text is invalid.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            std::uint8_t next = text[i + k];
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3f);
        }
        // C0 80 yields point 0, below the 0x80 that two bytes require, and is refused as overlong.
        // Leads F5 to F7 pass the mask above but give at least 0x140000, so the upper bound stops
        // them here.
        if (point < smallest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Appends fields; a string that is not valid UTF-8 marks the whole encoding as failed.
class FieldWriter {
  public:
    explicit FieldWriter(Bytes& out) : out_(out) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    void byte(std::uint8_t value) { out_.push_back(value); }
    void boolean(bool value) { out_.push_back(value ? 1 : 0); }
    void varint(std::uint64_t value) { append_varint(out_, value); }
    void float32(float value) {
        // The bit pattern goes out lowest byte first whatever the host's byte order: 1.0f is
        // 0x3F800000 and becomes 00 00 80 3F.
        auto bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) {
            out_.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }
    void string(std::string_view text) {
        if (!valid_utf8(as_bytes(text))) {
            ok_ = false;
        }
        // The prefix counts bytes, not characters. Writing continues even after a failed check,
        // because encode_payload discards the whole output when ok() is false.
        varint(text.size());
        out_.insert(out_.end(), text.begin(), text.end());
    }
    void optional_string(const std::optional<std::string>& text) {
        boolean(text.has_value());
        if (text) {
            string(*text);
        }
    }
    void optional_code(const std::optional<ErrorCode>& code) {
        // A presence byte of 0 or 1 comes first, so an absent code costs one byte. A present code
        // travels as its text, not as a number.
        boolean(code.has_value());
        if (code) {
            string(to_text(*code));
        }
    }

  private:
    Bytes& out_;
    bool ok_ = true;
};

// The order of calls in each of these overloads is the wire order. Swapping two lines changes the
// format even where everything still compiles.
void write_fields(FieldWriter& w, const msg::Hello& m) {
    w.varint(m.protocol);
    w.string(m.version);
    w.string(m.device_name);
    w.varint(m.capabilities);
}
void write_fields(FieldWriter& w, const msg::AccessRequest& m) {
    w.byte(m.permissions);
    w.optional_string(m.password);
}
void write_fields(FieldWriter& w, const msg::AccessDecision& m) {
    w.boolean(m.accepted);
    w.byte(m.permissions);
    w.optional_code(m.reason);
}
void write_fields(FieldWriter& w, const msg::Chat& m) {
    w.string(m.text);
}
void write_fields(FieldWriter& w, const msg::Ping& m) {
    w.varint(m.value);
}
void write_fields(FieldWriter& w, const msg::Pong& m) {
    w.varint(m.value);
}
void write_fields(FieldWriter& w, const msg::Bye& m) {
    w.optional_code(m.reason);
}
void write_fields(FieldWriter&, const msg::ScreenStarted&) {}
void write_fields(FieldWriter&, const msg::ScreenStopped&) {}
void write_fields(FieldWriter& w, const msg::Input& m) {
    // The event's variant index serves as a second tag inside the message, and
    // FieldReader::input_event switches on it. It also tells KeyDown from KeyUp, whose fields look
    // the same on the wire.
    w.varint(m.event.index());
    std::visit(
        [&w](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MouseMove>) {
                w.float32(e.x);
                w.float32(e.y);
            } else if constexpr (std::is_same_v<T, MouseButton>) {
                w.byte(e.button);
                w.boolean(e.pressed);
            } else if constexpr (std::is_same_v<T, MouseScroll>) {
                w.float32(e.dx);
                w.float32(e.dy);
            } else {  // KeyDown, KeyUp
                w.varint(e.code);
            }
        },
        m.event);
}
void write_fields(FieldWriter& w, const msg::Clipboard& m) {
    w.string(m.text);
}
void write_fields(FieldWriter& w, const msg::FileOffer& m) {
    w.varint(m.id);
    w.string(m.name);
    w.varint(m.size);
}
void write_fields(FieldWriter& w, const msg::FileAnswer& m) {
    w.varint(m.id);
    w.boolean(m.accept);
}
void write_fields(FieldWriter& w, const msg::FileCancel& m) {
    w.varint(m.id);
}
void write_fields(FieldWriter&, const msg::KeyframeRequest&) {}
void write_fields(FieldWriter& w, const msg::TypeText& m) {
    w.string(m.text);
    // The receiver enforces the same limit through bounded_string, so an overlong text fails here
    // instead of reaching the peer. Exactly 16384 bytes still pass.
    if (m.text.size() > msg::max_typed_text_bytes) {
        w.fail();
    }
}

// Reads fields front to back. The first failure sticks: later reads return empty values and
// `ok()` stays false, so a message can be read field by field and checked once at the end.
class FieldReader {
  public:
    explicit FieldReader(ByteView payload) : reader_(payload) {}

    bool ok() const { return ok_; }

    std::uint8_t byte() { return check(reader_.u8()); }
    bool boolean() {
        std::uint8_t value = byte();
        // Only 0 and 1 are valid, so each truth value has a single encoding. After an earlier
        // failure byte() yields 0, and this returns false.
        if (value > 1) {
            ok_ = false;
        }
        return value == 1;
    }
    std::uint16_t varint16() { return check(reader_.varint16()); }
    std::uint32_t varint32() { return check(reader_.varint32()); }
    std::uint64_t varint64() { return check(reader_.varint64()); }
    float float32() {
        ByteView raw = check(reader_.take(4));
        // A failed take comes back from check as an empty view, which must not be indexed below.
        if (raw.size() != 4) {
            return 0;
        }
        std::uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) {
            bits = (bits << 8) | raw[i];
        }
        return std::bit_cast<float>(bits);
    }
    std::string string() {
        std::uint64_t length = varint64();
        // The length comes from the peer, so it is compared with the bytes really left before
        // anything is taken or allocated. This check is also what allows the unchecked dereference
        // of take below.
        if (!ok_ || length > reader_.remaining()) {
            ok_ = false;
            return {};
        }
        ByteView raw = *reader_.take(length);
        if (!valid_utf8(raw)) {
            ok_ = false;
            return {};
        }
        return std::string(as_text(raw));
    }
    // A string of at most `limit` bytes; a longer one fails the message.
    std::string bounded_string(std::size_t limit) {
        std::string text = string();
        if (text.size() > limit) {
            ok_ = false;
            return {};
        }
        return text;
    }
    std::optional<std::string> optional_string() {
        // False means either absent or failed; the two are told apart only by ok() at the end.
        if (!boolean()) {
            return std::nullopt;
        }
        return string();
    }
    std::optional<ErrorCode> optional_code() {
        auto name = optional_string();
        if (!name) {
            return std::nullopt;
        }
        // A name that the lookup does not know leaves ok_ untouched, so it does not by itself fail
        // the message.
        return error_code_from_text(*name);
    }

    // The case numbers are the indices of InputEvent's alternatives as written by the Input
    // overload of write_fields. An unknown index fails the message, since the length of its fields
    // cannot be known.
    InputEvent input_event() {
        switch (varint32()) {
            case 0:
                return MouseMove{.x = float32(), .y = float32()};
            case 1:
                return MouseButton{.button = byte(), .pressed = boolean()};
            case 2:
                return MouseScroll{.dx = float32(), .dy = float32()};
            case 3:
                return KeyDown{.code = varint32()};
            case 4:
                return KeyUp{.code = varint32()};
            default:
                ok_ = false;
                return {};
        }
    }

  private:
    template <class T>
    T check(std::optional<T> value) {
        // The underlying read has already run by now, but once ok_ is false its value is replaced
        // by an empty one, so no field read after a failure carries data from the wrong position.
        if (!ok_ || !value) {
            ok_ = false;
            return T{};
        }
        return *value;
    }

    ByteReader reader_;
    bool ok_ = true;
};

// Stops the build when InputEvent gains or loses an alternative, until the cases of input_event
// have been brought into line.
static_assert(input_tag_count == 5);

// Braced initialisation evaluates left to right, so the fields are read in wire order.
std::optional<SessionMessage> read_message(std::uint32_t tag, FieldReader& r) {
    switch (tag) {
        case 0:
            return msg::Hello{.protocol = r.varint16(),
                              .version = r.string(),
                              .device_name = r.string(),
                              .capabilities = r.varint32()};
        case 1:
            return msg::AccessRequest{.permissions = r.byte(), .password = r.optional_string()};
        case 2:
            return msg::AccessDecision{
                .accepted = r.boolean(), .permissions = r.byte(), .reason = r.optional_code()};
        case 3:
            return msg::Chat{.text = r.string()};
        case 4:
            return msg::Ping{.value = r.varint64()};
        case 5:
            return msg::Pong{.value = r.varint64()};
        case 6:
            return msg::Bye{.reason = r.optional_code()};
        case 7:
            return msg::ScreenStarted{};
        case 8:
            return msg::ScreenStopped{};
        case 9:
            return msg::Input{.event = r.input_event()};
        case 10:
            return msg::Clipboard{.text = r.string()};
        case 11:
            return msg::FileOffer{.id = r.varint32(), .name = r.string(), .size = r.varint64()};
        case 12:
            return msg::FileAnswer{.id = r.varint32(), .accept = r.boolean()};
        case 13:
            return msg::FileCancel{.id = r.varint32()};
        case 14:
            return msg::KeyframeRequest{};
        case 15:
            return msg::TypeText{.text = r.bounded_string(msg::max_typed_text_bytes)};
        default:
            return std::nullopt;
    }
}

// Reminds whoever adds a message to give read_message a case for it; without one, decode_frame
// would no longer skip the tag and decoding would report a malformed payload.
static_assert(highest_message_tag == 15);

// The length prefix occupies at most three bytes, enough for every payload up to the limit.
constexpr std::size_t max_prefix_bytes = 3;

}  // namespace

std::string FrameError::text() const {
    switch (kind) {
        case Kind::TooLarge:
            return "frame is too large: " + std::to_string(size) + " bytes";
        case Kind::MalformedPrefix:
            return "the length prefix is malformed";
        case Kind::MalformedPayload:
            return "the frame payload is malformed";
        case Kind::EncodeFailed:
            return "the message could not be encoded";
    }
    return "the frame payload is malformed";
}

std::expected<Bytes, FrameError> encode_payload(const SessionMessage& message) {
    Bytes out;
    FieldWriter writer(out);
    writer.varint(message.index());
    // The overload is chosen at compile time for each alternative, so a message type without a
    // write_fields does not build.
    std::visit([&writer](const auto& m) { write_fields(writer, m); }, message);
    if (!writer.ok()) {
        return std::unexpected(FrameError{FrameError::Kind::EncodeFailed});
    }
    return out;
}

std::expected<SessionMessage, FrameError> decode_payload(ByteView payload) {
    FieldReader reader(payload);
    std::uint32_t tag = reader.varint32();
    // A tag that cannot be read comes back as 0, which is Hello's tag, so ok() is tested before
    // dispatching. It is tested again afterwards because a field may have failed.
    auto message = reader.ok() ? read_message(tag, reader) : std::nullopt;
    if (!message || !reader.ok()) {
        return std::unexpected(FrameError{FrameError::Kind::MalformedPayload});
    }
    return std::move(*message);
}

std::expected<Bytes, FrameError> encode_frame(const SessionMessage& message) {
    auto payload = encode_payload(message);
    if (!payload) {
        return payload;
    }
    // The limit of 1048576 bytes is itself allowed and fits the three prefix bytes, whose 21 bits
    // reach 2097151.
    if (payload->size() > max_frame_payload) {
        return std::unexpected(FrameError{FrameError::Kind::TooLarge, payload->size()});
    }
    Bytes frame;
    frame.reserve(max_prefix_bytes + payload->size());
    append_varint(frame, payload->size());
    frame.insert(frame.end(), payload->begin(), payload->end());
    return frame;
}

FrameDecode decode_frame(ByteView buffer) {
    std::size_t length = 0;
    std::size_t prefix = 0;
    for (;;) {
        if (prefix == buffer.size()) {
            return NeedMore{};
        }
        std::uint8_t byte = buffer[prefix];
        // Each byte adds seven bits, lowest group first: AC 02 gives 0x2C plus 2 shifted by 7,
        // that is 44 + 256 = 300.
        length |= static_cast<std::size_t>(byte & 0x7f) << (7 * prefix);
        ++prefix;
        if ((byte & 0x80) == 0) {
            break;
        }
        // A third byte that still announces another one is an error at once, without waiting for
        // more input.
        if (prefix == max_prefix_bytes) {
            return FrameError{FrameError::Kind::MalformedPrefix};
        }
    }
    // Checked before the wait for the payload, so an oversized length never makes the buffer
    // collect that much data.
    if (length > max_frame_payload) {
        return FrameError{FrameError::Kind::TooLarge, length};
    }
    if (buffer.size() - prefix < length) {
        return NeedMore{};
    }
    ByteView payload = buffer.subspan(prefix, length);
    // The tag is peeked at with a separate reader, so decode_payload still starts at the front. An
    // empty payload has no readable tag and goes on to decode_payload, which reports it as
    // malformed.
    if (auto tag = ByteReader(payload).varint32(); tag && *tag > highest_message_tag) {
        return SkipFrame{prefix + length};
    }
    auto message = decode_payload(payload);
    if (!message) {
        return message.error();
    }
    return DecodedFrame{std::move(*message), prefix + length};
}

std::expected<std::optional<SessionMessage>, FrameError> ReceiveBuffer::next_message() {
    for (;;) {
        auto decoded = decode_frame(ByteView(bytes_).subspan(start_));
        if (auto* frame = std::get_if<DecodedFrame>(&decoded)) {
            start_ += frame->consumed;
            return std::move(frame->message);
        }
        if (auto* skip = std::get_if<SkipFrame>(&decoded)) {
            spdlog::debug("skipped a message from a newer protocol version bytes={}", skip->bytes);
            start_ += skip->bytes;
            continue;
        }
        if (auto* error = std::get_if<FrameError>(&decoded)) {
            // start_ stays where it is, so another call meets the same bad frame again; the stream
            // cannot be resumed past it.
            return std::unexpected(*error);
        }
        return std::nullopt;  // need more
    }
}

// Dropping the consumed front moves the remainder and resizing may reallocate, so spans handed out
// earlier are invalid afterwards.
std::span<std::uint8_t> ReceiveBuffer::prepare() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    std::size_t filled = bytes_.size();
    bytes_.resize(filled + read_size);
    return std::span(bytes_).subspan(filled);
}

void ReceiveBuffer::commit(std::size_t count) {
    // Takes back the unused part of the room that prepare added, and relies on that room being
    // present. With 100 bytes left over, prepare grows the buffer to 16484 and commit(20) cuts it
    // to 120.
    bytes_.resize(bytes_.size() - read_size + std::min(count, read_size));
}

}  // namespace varnik::session
