/*
 * Pins the session wire format byte by byte and checks that decoding reverses encoding, for
 * messages, for frames and for screen records. A message becomes a payload (tag varint, then
 * fields), and a frame puts a varint byte count before it; hand-written bytes go through the same
 * decoders, so layouts are tested independently of the encoder. Decoding a frame yields a message,
 * a request for more bytes, a frame to skip, or an error. The receive tests run that loop over an
 * in-memory stream that hands out small pieces and then ends or fails. Screen records have a
 * layout of their own, led by a type byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "session/messages.hpp"
#include "session/screen_records.hpp"

namespace varnik::session {
namespace {

// Takes ints so that hex literals, characters and computed lengths can share one list without
// casts; each value is cut to its low eight bits, so entries should stay within 0 to 255.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Gives the characters alone, with no length prefix, so callers place the length byte themselves.
// Non-ASCII text counts in UTF-8 bytes, not characters.
Bytes text_bytes(std::string_view text) {
    auto view = as_bytes(text);
    return Bytes(view.begin(), view.end());
}

// A failed encode is recorded without stopping the test. The empty fallback then lets the caller's
// own checks run instead of reading a value that does not exist.
Bytes frame_of(const SessionMessage& message) {
    auto frame = encode_frame(message);
    EXPECT_TRUE(frame.has_value());
    return frame.value_or(Bytes{});
}

// Prefix + payload for hand-written payload bytes.
Bytes frame_around(const Bytes& payload) {
    // The prefix counts the payload only, not itself: 3f de ad becomes 03 3f de ad. Since
    // encode_frame is not involved, tags and field values that no message type can produce can
    // still be framed.
    Bytes out;
    append_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Shared by both levels: decode_payload reports it inside std::unexpected, decode_frame as one of
// its variant's alternatives.
const FrameError malformed_payload{FrameError::Kind::MalformedPayload};

// ----- byte-exact examples --------------------------------------------------------------------

TEST(MessagesWire, HelloFromDeviceNamedPc) {
    // The protocol and version are left at their defaults, so the expected bytes pin those too:
    // changing a default breaks this test. The payload is 1 tag + 1 protocol + (1 + 5) version +
    // (1 + 2) name + 1 capabilities = 12 bytes, hence the leading 0x0c and 13 bytes consumed.
    msg::Hello hello{.device_name = "Pc", .capabilities = msg::capability_h264};
    Bytes expected = concat({bytes({0x0c, 0x00, 0x01, 0x05}), text_bytes("0.1.0"), bytes({0x02}),
                             text_bytes("Pc"), bytes({0x01})});
    EXPECT_EQ(frame_of(hello), expected);

    auto decoded = decode_frame(expected);
    auto* frame = std::get_if<DecodedFrame>(&decoded);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->consumed, 13u);
    EXPECT_EQ(frame->message, SessionMessage{hello});
}

TEST(MessagesWire, AccessDecisionWithAndWithoutReason) {
    // After tag 2 come the accepted flag, the permissions and an option byte. A present reason
    // travels as its name, not as a number: option byte 1, then length 0x12 = 18, then the 18
    // letters of CONN_PEER_REJECTED. Renaming a code therefore changes the wire format.
    msg::AccessDecision refusal{.accepted = false, .reason = ErrorCode::ConnPeerRejected};
    Bytes payload =
        concat({bytes({0x02, 0x00, 0x00, 0x01, 0x12}), text_bytes("CONN_PEER_REJECTED")});
    EXPECT_EQ(encode_payload(refusal), payload);
    EXPECT_EQ(decode_payload(payload), SessionMessage{refusal});

    // Without a reason the option byte is 0 and nothing follows it.
    msg::AccessDecision granted{.accepted = true, .permissions = 0x0f};
    EXPECT_EQ(encode_payload(granted), bytes({0x02, 0x01, 0x0f, 0x00}));
}

TEST(MessagesWire, LengthPrefixSizes) {
    // A Chat payload is tag (1 byte) + text length varint + text.
    struct Case {
        std::size_t text_length;
        std::size_t payload_length;
        Bytes prefix;
    };
    // These sit on the edges where the prefix changes. Text of 125 bytes gives 1 + 1 + 125 = 127,
    // the last one-byte prefix; 126 gives 128, the first two-byte one. Text of 1048572 bytes needs
    // a three-byte length, so 1 + 3 + 1048572 = 1048576, the largest payload accepted, written as
    // 0x40 << 14.
    const Case cases[] = {
        {125, 127, bytes({0x7f})},
        {126, 128, bytes({0x80, 0x01})},
        {1048572, 1048576, bytes({0x80, 0x80, 0x40})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload_length);
        msg::Chat chat{.text = std::string(c.text_length, 'a')};
        Bytes frame = frame_of(chat);
        ASSERT_EQ(frame.size(), c.prefix.size() + c.payload_length);
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), frame.begin()));
        auto decoded = decode_frame(frame);
        // The pointer refers into `decoded`, so the result has to stay in a named variable while
        // it is used. It is null for any other outcome, which the assertion turns into a clean
        // stop.
        auto* ok = std::get_if<DecodedFrame>(&decoded);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->consumed, frame.size());
        EXPECT_EQ(ok->message, SessionMessage{chat});
    }
}

TEST(MessagesWire, OneByteOverTheLimitIsRefusedBothWays) {
    // 1 tag + 3 length bytes + 1048573 of text = 1048577, one more than the largest accepted
    // payload. The error carries that payload size, without the prefix.
    msg::Chat chat{.text = std::string(1048573, 'a')};
    auto refused = encode_frame(chat);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (FrameError{FrameError::Kind::TooLarge, 1048577}));
    EXPECT_EQ(refused.error().text(), "frame is too large: 1048577 bytes");

    // The receiver rejects the prefix alone, before any payload arrives.
    EXPECT_EQ(std::get<FrameError>(decode_frame(bytes({0x81, 0x80, 0x40}))),
              (FrameError{FrameError::Kind::TooLarge, 1048577}));
}

TEST(MessagesWire, FrameErrorTexts) {
    // 2097151 is 2^21 - 1, the largest number that three groups of seven bits can hold, and so the
    // largest size a three-byte prefix can announce.
    EXPECT_EQ((FrameError{FrameError::Kind::TooLarge, 2097151}).text(),
              "frame is too large: 2097151 bytes");
    EXPECT_EQ(FrameError{FrameError::Kind::MalformedPrefix}.text(),
              "the length prefix is malformed");
    EXPECT_EQ(FrameError{FrameError::Kind::MalformedPayload}.text(),
              "the frame payload is malformed");
    EXPECT_EQ(FrameError{FrameError::Kind::EncodeFailed}.text(),
              "the message could not be encoded");
}

TEST(MessagesWire, NewerTagIsSkippedAndNextFrameDelivered) {
    // Tag 0x3f belongs to no known message. The skip count covers the whole frame, 1 prefix byte +
    // 3 payload bytes = 4, so a reader that advances by it lands exactly on the Ping.
    Bytes unknown = frame_around(bytes({0x3f, 0xde, 0xad}));
    Bytes ping = frame_of(msg::Ping{.value = 7});
    Bytes buffer = concat({unknown, ping});

    EXPECT_EQ(std::get<SkipFrame>(decode_frame(buffer)), SkipFrame{4});
    auto next = decode_frame(ByteView(buffer).subspan(4));
    ASSERT_TRUE(std::holds_alternative<DecodedFrame>(next));
    EXPECT_EQ(std::get<DecodedFrame>(next).message, SessionMessage{msg::Ping{.value = 7}});

    // A multi-byte tag from the future is skipped too; a tag cut off inside the payload is not.
    EXPECT_EQ(std::get<SkipFrame>(decode_frame(frame_around(bytes({0xc8, 0x01})))), SkipFrame{3});
    // A lone 0x80 promises another tag byte that the payload does not have. Its length is already
    // fixed by the prefix, so waiting for more input could not help: the result is an error, not
    // NeedMore.
    EXPECT_EQ(std::get<FrameError>(decode_frame(frame_around(bytes({0x80})))), malformed_payload);
}

// ----- decode_frame on partial and broken prefixes ----------------------------------------------

TEST(MessagesWire, DecodeFrameWaitsForWholePrefixAndPayload) {
    Bytes frame = frame_of(msg::Chat{.text = std::string(200, 'z')});  // two-byte prefix
    // The payload is 1 + 2 + 200 = 203 bytes and the frame 205, so the cuts run from 0 to 204.
    // They cover an empty buffer, a prefix split after its first byte, a prefix without payload
    // and a payload lacking one byte.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_frame(ByteView(frame).first(cut))));
    }
    EXPECT_TRUE(std::holds_alternative<DecodedFrame>(decode_frame(frame)));

    // Two continuation bytes may still become a valid prefix, but a third byte that also asks for
    // more cannot, because a prefix has at most three bytes. Reporting it at once keeps a reader
    // from waiting on a stream it can never parse.
    EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_frame(bytes({0x80, 0x80}))));
    EXPECT_EQ(std::get<FrameError>(decode_frame(bytes({0x80, 0x80, 0x80}))),
              FrameError{FrameError::Kind::MalformedPrefix});
    // An empty payload has no tag.
    EXPECT_EQ(std::get<FrameError>(decode_frame(bytes({0x00}))), malformed_payload);
}

// ----- round trips
// --------------------------------------------------------------------------------

TEST(MessagesWire, EveryMessageRoundTrips) {
    // Besides ordinary values, the list holds the extremes: empty strings, full-width integers, a
    // file size of 2^32 that no 32-bit field could hold, and typed text exactly at its limit. The
    // clipboard text gives its length, 22, explicitly because the NUL inside it would otherwise
    // end the string early.
    const SessionMessage messages[] = {
        msg::Hello{.device_name = "میز کار", .capabilities = 1},
        msg::Hello{.protocol = 65535, .version = "", .device_name = "", .capabilities = 0xffffffff},
        msg::AccessRequest{.permissions = 0x0b, .password = "correct horse"},
        msg::AccessRequest{.permissions = 0xff, .password = ""},
        msg::AccessRequest{.permissions = 0x01},
        msg::AccessDecision{.accepted = true, .permissions = 0x03},
        msg::AccessDecision{.accepted = false, .reason = ErrorCode::AuthLockedOut},
        msg::Chat{.text = "سلام 👋"},
        msg::Chat{.text = ""},
        msg::Ping{.value = 0},
        msg::Ping{.value = std::numeric_limits<std::uint64_t>::max()},
        msg::Pong{.value = 1234567890123},
        msg::Bye{},
        msg::Bye{.reason = ErrorCode::ConnLost},
        msg::Bye{.reason = ErrorCode::Unknown},
        msg::ScreenStarted{},
        msg::ScreenStopped{},
        msg::Input{.event = MouseMove{.x = 0.25f, .y = 1.0f}},
        msg::Input{.event = MouseButton{.button = 2, .pressed = true}},
        msg::Input{.event = MouseScroll{.dx = -1.5f, .dy = 3.0f}},
        msg::Input{.event = KeyDown{.code = 0x41}},
        msg::Input{.event = KeyUp{.code = 0xffffffff}},
        msg::Clipboard{.text = std::string("line one\nline two\t\0end", 22)},
        msg::FileOffer{.id = 3, .name = "گزارش.pdf", .size = 4294967296},
        msg::FileAnswer{.id = 4, .accept = true},
        msg::FileAnswer{.id = 0xffffffff, .accept = false},
        msg::FileCancel{.id = 5},
        msg::KeyframeRequest{},
        msg::TypeText{.text = "سلام، دنیا \u200c 🙂 ok"},
        msg::TypeText{.text = std::string(msg::max_typed_text_bytes, 'a')},
    };
    // Collects the variant index of each sample. The final count must equal the number of
    // alternatives in SessionMessage, so a message type added without a sample here fails the
    // test.
    std::set<std::size_t> tags;
    for (const auto& message : messages) {
        SCOPED_TRACE(message.index());
        tags.insert(message.index());
        Bytes frame = frame_of(message);
        auto decoded = decode_frame(frame);
        auto* ok = std::get_if<DecodedFrame>(&decoded);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->consumed, frame.size());
        EXPECT_EQ(ok->message, message);
    }
    EXPECT_EQ(tags.size(), std::variant_size_v<SessionMessage>);
}

// On the wire 1.0f is 0x3f800000 with its lowest byte first, and -2.0f is 0xc0000000. The key code
// is a varint instead: 300 = 0x2c + (2 << 7), written ac 02.
TEST(MessagesWire, InputEventFieldLayout) {
    // Tag 9, event tag, then little-endian float32 values.
    EXPECT_EQ(encode_payload(msg::Input{.event = MouseMove{.x = 1.0f, .y = -2.0f}}),
              bytes({0x09, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}));
    EXPECT_EQ(encode_payload(msg::Input{.event = MouseButton{.button = 1, .pressed = true}}),
              bytes({0x09, 0x01, 0x01, 0x01}));
    EXPECT_EQ(encode_payload(msg::Input{.event = KeyUp{.code = 300}}),
              bytes({0x09, 0x04, 0xac, 0x02}));
}

TEST(MessagesWire, TypeTextLayoutAndLimit) {
    // Tag 15, then the text as a string: a peer that stops at tag 14 skips the whole frame.
    EXPECT_EQ(encode_payload(msg::TypeText{.text = "\u200c"}), bytes({0x0f, 0x03, 0xe2, 0x80, 0x8c}));
    // One byte over the limit is neither sent nor taken.
    const msg::TypeText too_long{.text = std::string(msg::max_typed_text_bytes + 1, 'a')};
    EXPECT_EQ(encode_payload(too_long),
              std::unexpected(FrameError{FrameError::Kind::EncodeFailed}));
    // The encoder refuses this text, so the payload is built by hand to reach the decoder's own
    // check. Its length field is correct and its text is plain ASCII, which leaves the size limit
    // as the reason for refusal.
    Bytes payload = bytes({0x0f});
    append_varint(payload, too_long.text.size());
    payload.insert(payload.end(), too_long.text.begin(), too_long.text.end());
    EXPECT_EQ(decode_payload(payload), std::unexpected(malformed_payload));
}

// For 16 bits, ff ff 03 is 127 + (127 << 7) + (3 << 14) = 65535. A 32-bit value may use five bytes
// with at most 0x0f in the last, and a 64-bit value ten bytes with at most 0x01 in the last.
// MalformedPayloads holds the neighbours one step beyond.
TEST(MessagesWire, VarintLimitsAccepted) {
    // The largest value of each width in its longest legal form.
    EXPECT_EQ(decode_payload(bytes({0x00, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00})),
              (SessionMessage{msg::Hello{.protocol = 65535, .version = ""}}));
    EXPECT_EQ(decode_payload(bytes({0x0d, 0xff, 0xff, 0xff, 0xff, 0x0f})),
              SessionMessage{msg::FileCancel{.id = 0xffffffff}});
    EXPECT_EQ(
        decode_payload(bytes({0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})),
        SessionMessage{msg::Ping{.value = std::numeric_limits<std::uint64_t>::max()}});
}

// ----- decoding errors
// ----------------------------------------------------------------------------

TEST(MessagesWire, MalformedPayloads) {
    // An unknown message tag is skipped, but an unknown event tag inside Input is an error, as are
    // flag bytes other than 0 and 1. The varint cases overflow by value (a third byte of 4 adds 4
    // << 14 = 65536 to a 16-bit field) or by length. The string length of 2^64 - 1 needs care in
    // the decoder: added to an offset, it would wrap around and look small.
    struct Case {
        const char* what;
        Bytes payload;
    };
    const Case cases[] = {
        {"bool byte 2", bytes({0x02, 0x02, 0x00, 0x00})},
        {"FileAnswer bool 0xff", bytes({0x0c, 0x01, 0xff})},
        {"option byte 2", bytes({0x01, 0x0f, 0x02})},
        {"Bye option byte 2", bytes({0x06, 0x02})},
        {"invalid UTF-8", bytes({0x03, 0x02, 0xc3, 0x28})},
        {"overlong UTF-8", bytes({0x03, 0x02, 0xc0, 0x80})},
        {"UTF-8 surrogate", bytes({0x0a, 0x03, 0xed, 0xa0, 0x80})},
        {"UTF-8 above U+10FFFF", bytes({0x03, 0x04, 0xf4, 0x90, 0x80, 0x80})},
        {"truncated UTF-8 sequence", bytes({0x03, 0x02, 'a', 0xe2})},
        {"invalid UTF-8 in error code", bytes({0x06, 0x01, 0x01, 0xff})},
        {"varint16 third byte 4", bytes({0x00, 0xff, 0xff, 0x04, 0x00, 0x00, 0x00})},
        {"varint16 of four bytes", bytes({0x00, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00})},
        {"varint32 fifth byte 16", bytes({0x0d, 0xff, 0xff, 0xff, 0xff, 0x10})},
        {"varint64 tenth byte 2",
         bytes({0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})},
        {"varint64 of eleven bytes",
         bytes({0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
        {"tag varint32 too long", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
        {"input tag 5", bytes({0x09, 0x05})},
        {"input tag above 4, multi-byte", bytes({0x09, 0x80, 0x01})},
        {"truncated FileOffer", bytes({0x0b, 0x01, 0x01, 'a'})},
        {"truncated float", bytes({0x09, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00})},
        {"string longer than payload", bytes({0x03, 0x05, 'a'})},
        {"string length beyond any buffer",
         bytes({0x03, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"missing Hello capabilities", bytes({0x00, 0x01, 0x00, 0x00})},
        {"empty payload", bytes({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_payload(c.payload), std::unexpected(malformed_payload));
        // The frame around the payload is complete and its prefix correct, so the error must come
        // from the payload; the empty case becomes the single byte 0x00.
        EXPECT_EQ(std::get<FrameError>(decode_frame(frame_around(c.payload))), malformed_payload);
    }
}

TEST(MessagesWire, ErrorCodeNamesOutsideTheListBecomeUnknown) {
    // An unrecognised name must not make the message fail, so a peer with newer codes can still
    // say goodbye. Matching is case-sensitive, as the lower-case name shows, and an empty name
    // counts as present but unknown.
    for (std::string_view name : {"CONN_NOT_A_CODE", "conn_peer_rejected", "UNKNOWN", ""}) {
        SCOPED_TRACE(name);
        // One byte is enough for the length because each name here is shorter than 128 bytes.
        Bytes payload = bytes({0x06, 0x01, static_cast<int>(name.size())});
        Bytes text = text_bytes(name);
        payload.insert(payload.end(), text.begin(), text.end());
        EXPECT_EQ(decode_payload(payload), SessionMessage{msg::Bye{.reason = ErrorCode::Unknown}});
    }
}

TEST(MessagesWire, TrailingBytesAfterKnownFieldsAreIgnored) {
    // Extra bytes at the end of a payload leave room for later fields. The consumed count must
    // still include them, or the next frame would start in the middle of this one: the Chat takes
    // 1 + 2 + 2 + 3 = 8 bytes, ScreenStarted 1 + 3 = 4.
    Bytes chat = concat({bytes({0x03, 0x02}), text_bytes("hi"), bytes({0x01, 0x02, 0x03})});
    Bytes started = bytes({0x07, 0xff, 0xff});
    Bytes buffer = concat({frame_around(chat), frame_around(started)});

    auto first = decode_frame(buffer);
    ASSERT_TRUE(std::holds_alternative<DecodedFrame>(first));
    EXPECT_EQ(std::get<DecodedFrame>(first).message, SessionMessage{msg::Chat{.text = "hi"}});
    EXPECT_EQ(std::get<DecodedFrame>(first).consumed, 8u);

    auto second = decode_frame(ByteView(buffer).subspan(8));
    ASSERT_TRUE(std::holds_alternative<DecodedFrame>(second));
    EXPECT_EQ(std::get<DecodedFrame>(second).message, SessionMessage{msg::ScreenStarted{}});
    EXPECT_EQ(std::get<DecodedFrame>(second).consumed, 4u);
}

TEST(MessagesWire, InvalidUtf8IsNotEncoded) {
    // The samples cover a bad continuation byte, a byte that UTF-8 never uses, an encoded
    // surrogate and a sequence cut short, each in a different message, so that the check is shown
    // to apply to more than one text field.
    const SessionMessage messages[] = {
        msg::Chat{.text = "\xc3\x28"},
        msg::Hello{.device_name = "\xff"},
        msg::AccessRequest{.password = "\xed\xa0\x80"},
        msg::FileOffer{.name = "a\xe2"},
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(message.index());
        EXPECT_EQ(encode_frame(message),
                  std::unexpected(FrameError{FrameError::Kind::EncodeFailed}));
    }
}

// ----- receive_message over an in-memory stream ------------------------------------------------

// Delivers a fixed byte sequence at most `chunk` bytes per read, then either the end of the stream
// or `failure`.
struct FakeStream {
    // A stream serves one run: `position` only moves forward. `requested` keeps the size of the
    // space offered by each read, for checks on how the receiver reads.
    Bytes data{};
    std::size_t chunk = 1;
    std::optional<std::string> failure{};
    std::size_t position = 0;
    std::vector<std::size_t> requested{};

    asio::awaitable<std::expected<std::size_t, std::string>> read_some(
        std::span<std::uint8_t> out) {
        requested.push_back(out.size());
        // The failure appears only after all data has been handed out, so messages sent before it
        // can still be received. With no failure set, the count below becomes 0 at that point, and
        // receive_message takes a read of zero bytes as the end of the stream.
        if (position == data.size() && failure) {
            co_return std::unexpected(*failure);
        }
        std::size_t count = std::min({chunk, out.size(), data.size() - position});
        std::memcpy(out.data(), data.data() + position, count);
        position += count;
        co_return count;
    }
};

using Received = std::expected<SessionMessage, ReceiveError<std::string>>;

// Calls receive_message until it fails, returning every result in order.
std::vector<Received> receive_all(FakeStream& stream) {
    // The coroutine refers to these locals and to the caller's stream; that works because run()
    // returns only when the coroutine has finished.
    std::vector<Received> results;
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // Must outlive the loop body: one read can bring the end of one frame and the start of
            // the next, and the surplus has to be there for the next call.
            ReceiveBuffer buffer;
            for (;;) {
                auto result = co_await receive_message(stream, buffer);
                // Stored before the check, so the last element is the error that ended the loop.
                // FakeStream guarantees such an end, since its data is finite.
                results.push_back(result);
                if (!result) {
                    co_return;
                }
            }
        },
        [](std::exception_ptr error) {
            // An exception in the coroutine is thrown again here, so it leaves run() and fails the
            // test instead of being lost.
            if (error) {
                std::rethrow_exception(error);
            }
        });
    context.run();
    return results;
}

// The parameter is the largest number of bytes that FakeStream delivers per read.
class ReceiveMessage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReceiveMessage, DeliversMessagesAcrossReadBoundaries) {
    const SessionMessage sent[] = {
        msg::Hello{.device_name = "Pc", .capabilities = 1},
        msg::Chat{.text = std::string(20000, 'x')},  // larger than one read
        msg::Ping{.value = 99},
        msg::KeyframeRequest{},
    };
    FakeStream stream{.chunk = GetParam()};
    for (const auto& message : sent) {
        Bytes frame = frame_of(message);
        stream.data.insert(stream.data.end(), frame.begin(), frame.end());
        if (message.index() == 0) {  // a frame from a newer version after the first message
            Bytes unknown = frame_around(bytes({0x3f, 0x01, 0x02, 0x03}));
            stream.data.insert(stream.data.end(), unknown.begin(), unknown.end());
        }
    }

    auto results = receive_all(stream);
    // One result per sent message and one for the end of the stream. The unknown frame after Hello
    // adds none, because receive_message passes over it without returning.
    ASSERT_EQ(results.size(), std::size(sent) + 1);
    for (std::size_t i = 0; i < std::size(sent); ++i) {
        ASSERT_TRUE(results[i].has_value()) << i;
        EXPECT_EQ(*results[i], sent[i]);
    }
    ASSERT_FALSE(results.back().has_value());
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(results.back().error()));
    // Each read offers the full read size, whatever part of a frame is still missing, so the
    // receiver does not shrink its requests to fit a frame.
    EXPECT_TRUE(std::ranges::all_of(stream.requested,
                                    [](std::size_t n) { return n == ReceiveBuffer::read_size; }));
}

// One byte per read splits every prefix and field, and 7 makes reads and frames drift apart. The
// last value exceeds the space offered by a read, so FakeStream's minimum cuts it down and each
// read is filled while data lasts.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, ReceiveMessage,
                         ::testing::Values(1, 7, ReceiveBuffer::read_size, 1u << 20));

TEST(ReceiveMessageFailures, FrameErrorTransportErrorAndTruncatedEnd) {
    // Three prefix bytes with no payload behind them are enough. The single result shows that the
    // size is refused at once, not after waiting for a payload until the stream ends.
    FakeStream oversized{.data = bytes({0x81, 0x80, 0x40}), .chunk = 1 << 20};
    auto too_large = receive_all(oversized);
    ASSERT_EQ(too_large.size(), 1u);
    EXPECT_EQ(std::get<FrameError>(too_large[0].error()),
              (FrameError{FrameError::Kind::TooLarge, 1048577}));

    // The Ping frame is 3 bytes (02 04 01), so it arrives in two reads and is delivered; the third
    // read brings the failure. The transport's own error value comes through unchanged.
    FakeStream broken{.data = frame_of(msg::Ping{.value = 1}), .chunk = 2, .failure = "reset"};
    auto failed = receive_all(broken);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0], Received{msg::Ping{.value = 1}});
    EXPECT_EQ(std::get<std::string>(failed[1].error()), "reset");

    // The frame is 13 bytes and 12 remain, so the decoder still wants one more when the stream
    // ends. A message cut short is reported as the end of the stream, just like an end between
    // frames.
    Bytes cut = frame_of(msg::Chat{.text = "unfinished"});
    cut.pop_back();
    FakeStream truncated{.data = cut, .chunk = 3};
    auto ended = receive_all(truncated);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(ended[0].error()));
}

// ----- screen records -------------------------------------------------------------------------

TEST(ScreenRecords, TilePayloadLayoutAndRoundTrip) {
    // Type byte 0, then four 16-bit fields with the high byte first, unlike the little-endian
    // floats in Input: 1920 is 07 80, 1080 is 04 38 and 256 is 01 00. The JPEG bytes follow
    // without a length and run to the end of the payload.
    Bytes out;
    encode_tile_payload(out, {.frame_width = 1920, .frame_height = 1080, .x = 0, .y = 256},
                        bytes({0xff, 0xd8, 0xff, 0xd9}));
    EXPECT_EQ(
        out, bytes({0x00, 0x07, 0x80, 0x04, 0x38, 0x00, 0x00, 0x01, 0x00, 0xff, 0xd8, 0xff, 0xd9}));
    auto parsed = parse_screen_payload(out);
    ASSERT_TRUE(parsed.has_value());
    auto& tile = std::get<TileRecord>(*parsed);
    EXPECT_EQ(tile.header,
              (TileHeader{.frame_width = 1920, .frame_height = 1080, .x = 0, .y = 256}));
    EXPECT_EQ(Bytes(tile.jpeg.begin(), tile.jpeg.end()), bytes({0xff, 0xd8, 0xff, 0xd9}));
}

TEST(ScreenRecords, H264PayloadLayoutAndRoundTrip) {
    Bytes out;
    encode_h264_payload(out, true, bytes({0x00, 0x00, 0x00, 0x01, 0x65}));
    EXPECT_EQ(out, bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x65}));
    // The seven bytes of the first record are still in `out`; the exact comparison after this call
    // shows that they are replaced, not appended to.
    encode_h264_payload(out, false, bytes({0x41}));  // reuses the buffer
    EXPECT_EQ(out, bytes({0x01, 0x00, 0x41}));
    auto parsed = parse_screen_payload(out);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(std::get<H264Record>(*parsed).keyframe);
    EXPECT_EQ(std::get<H264Record>(*parsed).data.size(), 1u);
}

TEST(ScreenRecords, WhatIsAndIsNotAScreenPayload) {
    struct Case {
        const char* what;
        Bytes payload;
        int expected;  // -1 skipped, otherwise the variant index
        bool keyframe = false;
    };
    // A tile needs 1 type + 8 header bytes + at least one JPEG byte, so 9 bytes are skipped and 10
    // accepted. An H.264 record needs only its type and flag bytes and may have no data. Flag 0xfe
    // has every bit but the lowest set and still does not mark a key frame.
    const Case cases[] = {
        {"empty", bytes({}), -1},
        {"H.264 key frame without data", bytes({0x01, 0x01}), 1, true},
        {"H.264 only bit 0 marks a key frame", bytes({0x01, 0xfe, 0x09}), 1, false},
        {"H.264 type byte alone", bytes({0x01}), -1},
        {"tile header without JPEG", bytes({0x00, 1, 2, 3, 4, 5, 6, 7, 8}), -1},
        {"tile shorter than its header", bytes({0x00, 1, 2, 3}), -1},
        {"tile with one JPEG byte", bytes({0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 0},
        {"unknown type", bytes({0x02, 0x00, 0x00}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse_screen_payload(c.payload);
        if (c.expected < 0) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(static_cast<int>(parsed->index()), c.expected);
        if (auto* h264 = std::get_if<H264Record>(&*parsed)) {
            EXPECT_EQ(h264->keyframe, c.keyframe);
            // The type and flag bytes are not part of the data, hence the 2; for the record
            // without data this gives 0.
            EXPECT_EQ(h264->data.size(), c.payload.size() - 2);
        }
    }
}

}  // namespace
}  // namespace varnik::session
