// Writes the seed corpus of every fuzz target from the encoders of the code under fuzzing:
// fuzz_make_seeds <corpus folder> (tests/fuzz/corpus), one folder per target, files named by
// what they hold. Rerun it when an encoding changes.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "audio/audio_packet.hpp"
#include "code_text.hpp"
#include "codes/codes.hpp"
#include "net/dns_packet.hpp"
#include "net/punch.hpp"
#include "session/files/file_frames.hpp"
#include "session/messages.hpp"
#include "session/screen_records.hpp"
#include "support/fake_stun_server.hpp"

using namespace varnik;
namespace fs = std::filesystem;
using asio::ip::make_address;
using asio::ip::udp;

namespace {

// Set once by main before the seed functions run, because write builds each path from it.
fs::path root;

// Truncation lets a rerun replace a seed of the same name, but files whose names are no longer
// produced stay in the folder. Binary mode keeps line-end bytes from being translated on Windows.
void write(std::string_view target, std::string_view name, ByteView bytes) {
    const fs::path folder = root / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// The length comes from the view, so the text is stored byte for byte with no terminator, whether
// or not it is valid UTF-8.
void write(std::string_view target, std::string_view name, std::string_view text) {
    write(target, name, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The parts are only views. Temporaries passed in the braces live until the calling expression
// ends, and their bytes are copied before that.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}
// Gives consecutive values that wrap after 255: filled<16>(90) is 90…105. The result is the same
// on each run, so the seeds do not change without cause.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// Mixes IPv4 with IPv6 and uses three candidate kinds. The first entry matters on its own: the
// answer code carries just that one.
std::vector<net::Candidate> sample_candidates() {
    return {{net::CandidateKind::Host, udp::endpoint(make_address("192.168.1.20"), 40000)},
            {net::CandidateKind::Host, udp::endpoint(make_address("fe80::1"), 40000)},
            {net::CandidateKind::Upnp, udp::endpoint(make_address("203.0.113.7"), 51000)},
            {net::CandidateKind::Reflexive, udp::endpoint(make_address("2001:db8::5"), 9)}};
}

void codes_seeds() {
    codes::InviteCode invite{.session_id = filled<16>(1), .host_fingerprint = filled<32>(40),
                             .punch_key = filled<16>(90), .expires_at = 1'800'000'000,
                             .candidates = sample_candidates()};
    // A copy is emptied instead of the original, which is still needed with its candidates for the
    // answer and the full invite.
    codes::InviteCode bare = invite;
    bare.candidates.clear();
    const auto answer = codes::make_answer(invite, filled<32>(7), {sample_candidates()[0]});
    const auto invite_text = codes::encode_invite(invite);
    const auto answer_text = codes::encode_answer(answer);
    write("fuzz_invite_text", "invite", invite_text);
    write("fuzz_invite_text", "invite_no_candidates", codes::encode_invite(bare));
    write("fuzz_invite_text", "answer", answer_text);
    // As people paste them: lower case, spaces and line breaks, O for 0.
    std::string pasted = "  ";
    // The unsigned-looking work is plain ASCII: hyphens between groups become spaces and letters
    // become lower case, so the decoder meets the same code in another spelling.
    for (char c : invite_text) {
        pasted.push_back(c == '-' ? ' ' : static_cast<char>(std::tolower(c)));
    }
    // The middle is counted in bytes. The insertion puts a line break and a no-break space, which
    // is not ASCII, inside the code.
    pasted.insert(pasted.size() / 2, "\r\n\u00A0");
    write("fuzz_invite_text", "invite_pasted", pasted);

    // Each fuzz_code_payload seed starts with one byte for the kind, 0 for an invite and 1 for an
    // answer, followed by the payload without its text wrapping.
    const Bytes invite_kind{0}, answer_kind{1};
    write("fuzz_code_payload", "invite",
          concat({invite_kind, fuzz::unwrap_code_payload(invite_text, "HD1")}));
    write("fuzz_code_payload", "invite_no_candidates",
          concat({invite_kind, fuzz::unwrap_code_payload(codes::encode_invite(bare), "HD1")}));
    write("fuzz_code_payload", "answer",
          concat({answer_kind, fuzz::unwrap_code_payload(answer_text, "HA1")}));
}

// The order decides the seed names, since message_seeds numbers them by position; add new samples
// at the end to keep the existing names. Messages with optional fields appear both filled and
// nearly empty, and the Input entries cover the five kinds of event that fuzz_input_record
// handles.
std::vector<session::SessionMessage> sample_messages() {
    using namespace session::msg;
    return {Hello{.device_name = "Office PC", .capabilities = capability_h264},
            AccessRequest{.permissions = 3, .password = "correct horse"},
            AccessRequest{.permissions = 1},
            AccessDecision{.accepted = true, .permissions = 3},
            AccessDecision{.reason = ErrorCode::AuthPasswordInvalid},
            Chat{.text = "hello \u00e9\u4e16\u754c \U0001F600"},
            Ping{.value = 0x0102030405060708},
            Pong{.value = 300},
            Bye{.reason = ErrorCode::ConnLost},
            Bye{},
            ScreenStarted{},
            ScreenStopped{},
            Input{.event = session::MouseMove{.x = 0.25f, .y = 0.75f}},
            Input{.event = session::MouseButton{.button = 1, .pressed = true}},
            Input{.event = session::MouseScroll{.dx = 0, .dy = -1.5f}},
            Input{.event = session::KeyDown{.code = 0x41}},
            Input{.event = session::KeyUp{.code = 0x1A0}},
            Clipboard{.text = "line one\nline two"},
            FileOffer{.id = 7, .name = "report (1).pdf", .size = 20u << 20},
            FileAnswer{.id = 7, .accept = true},
            FileCancel{.id = 7},
            KeyframeRequest{},
            TypeText{.text = "\u0633\u0644\u0627\u0645\u060c \u200c \U0001F642 ok\n"}};
}

void message_seeds() {
    // Braces make this a single byte of value 16, not sixteen bytes; parentheses, as in the chunk
    // of file_seeds, would give a count.
    Bytes stream{16};  // the read size byte of fuzz_control_stream
    int index = 0;
    for (const auto& message : sample_messages()) {
        const auto payload = session::encode_payload(message);
        const auto frame = session::encode_frame(message);
        // The number after "_tag" is the message's position in the variant, which need not equal
        // its tag on the wire. The running index keeps several samples of one type apart.
        const auto name = std::to_string(index++) + "_tag" + std::to_string(message.index());
        // Payload and frame are dereferenced directly, so each sample must be one that the
        // encoders accept.
        write("fuzz_session_payload", name, *payload);
        stream.insert(stream.end(), frame->begin(), frame->end());
        if (std::holds_alternative<session::msg::Input>(message)) {
            // fuzz_input_record: the desktop and target (16 bytes), then the fields after the tag.
            const Bytes geometry{0, 0, 0, 0, 0xF0, 0, 0x87, 0, 1, 0, 0, 0, 0x80, 0x07, 0x38, 0x04};
            // The geometry reads back as a 1920 by 1080 desktop at the origin (0xF0 = 240, 0x87 =
            // 135, each times 8) and a 1920 by 1080 target at x = 8. The 1 that marks the target
            // as present is also its raw x. The tag is dropped because the fuzz target puts it
            // back.
            write("fuzz_input_record", name,
                  concat({geometry, ByteView(*payload).subspan(1)}));
        }
    }
    write("fuzz_control_stream", "all_messages", stream);
    // A frame of a newer protocol version (tag 40) between two known ones.
    auto ping = session::encode_frame(session::msg::Ping{.value = 1});
    // The leading 3 counts the tag and the two bytes after it. The ping that follows is reached
    // only if the reader skips exactly that many.
    const Bytes unknown{3, 40, 1, 2};
    write("fuzz_control_stream", "unknown_tag", concat({Bytes{1}, *ping, unknown, *ping}));
}

void stun_seeds() {
    // Any value would do: fuzz_stun_response takes the transaction it expects from the datagram's
    // own header.
    const auto transaction = filled<12>(0x30);
    write("fuzz_stun_response", "xor_v4",
          testing::xor_mapped_response(transaction, udp::endpoint(make_address("198.51.100.4"), 61000)));
    write("fuzz_stun_response", "xor_v6",
          testing::xor_mapped_response(transaction, udp::endpoint(make_address("2001:db8::9"), 3478)));
    testing::StunMessage both;
    both.transaction = transaction;
    // The plain and XOR-mapped attributes carry different addresses, so it matters which one the
    // parser picks, and the plain one comes first. The leading attribute has a six-byte value,
    // which STUN pads to a multiple of four.
    both.attributes = {
        testing::stun_attribute(0x8022, {'c', 'o', 't', 'u', 'r', 'n'}),
        testing::stun_attribute(testing::stun_mapped_address,
                                testing::address_value(udp::endpoint(make_address("10.0.0.1"), 1), false, transaction)),
        testing::stun_attribute(testing::stun_xor_mapped_address,
                                testing::address_value(udp::endpoint(make_address("203.0.113.9"), 2), true, transaction))};
    write("fuzz_stun_response", "mapped_and_xor", both.build());
}

void dns_seeds() {
    std::vector<net::Candidate> hosts;
    // The candidates are relabelled as Host, whatever kind they had, so that the announcement gets
    // all four addresses as host addresses.
    for (const auto& c : sample_candidates()) {
        hosts.push_back({net::CandidateKind::Host, c.address});
    }
    write("fuzz_dns_packet", "announcement", *net::encode_announcement("0a1b2c3d", "Office PC", hosts));
    write("fuzz_dns_packet", "query", net::encode_query());
    // The announcement with its instance name compressed in the PTR record's data (pointer to
    // the owner name of the first answer, right after the 12-byte header).
    auto packet = *net::encode_announcement("0a1b2c3d", "\u00c9milie's laptop", std::span(hosts).first(1));
    // Here the packet holds one address and a device name with a letter outside ASCII.
    write("fuzz_dns_packet", "announcement_one", packet);
}

// The layout is the one fuzz_punch_probe cuts apart: 16 bytes of session identifier, 16 of key,
// then the datagram. Each probe is made from the same identifier and key, so both roles start from
// an input that matches.
void punch_seeds() {
    const auto session_id = filled<16>(1);
    const auto key = filled<16>(90);
    for (auto role : {net::PunchRole::Host, net::PunchRole::Viewer}) {
        const auto probe = net::make_probe(session_id, key, role);
        write("fuzz_punch_probe", role == net::PunchRole::Host ? "host" : "viewer",
              concat({session_id, key, probe}));
    }
}

void screen_audio_seeds() {
    Bytes out;
    const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9};
    // The tile starts at row 1072 of 1080, leaving 8 rows below its top edge, so it sits at the
    // bottom of the frame.
    session::encode_tile_payload(out, {.frame_width = 1920, .frame_height = 1080, .x = 64, .y = 1072}, jpeg);
    write("fuzz_screen_record", "tile", out);
    const Bytes unit{0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x65, 0x88};
    session::encode_h264_payload(out, true, unit);
    write("fuzz_screen_record", "h264_key", out);
    // A unit may be empty: fuzz_screen_record checks only that its view lies inside the payload,
    // whereas a tile must have JPEG bytes.
    session::encode_h264_payload(out, false, {});
    write("fuzz_screen_record", "h264_empty", out);

    // Six interleaved samples in two channels make three frames; the count must stay a multiple of
    // the channels.
    audio::AudioPacket stereo{.samples = {0, 1, -1, 32767, -32767, 12}, .sample_rate = 48000, .channels = 2};
    write("fuzz_audio_packet", "stereo", audio::encode_audio_packet(stereo));
    audio::AudioPacket mono{.samples = {100}, .sample_rate = 44100, .channels = 1};
    write("fuzz_audio_packet", "mono", audio::encode_audio_packet(mono));
}

void file_seeds() {
    Bytes stream{7};  // read size byte
    const auto id = session::files::encode_transfer_id(0x01020304);
    stream.insert(stream.end(), id.begin(), id.end());
    const Bytes chunk(100, 0x5A);
    (void)session::files::append_data_frame(stream, chunk);
    (void)session::files::append_data_frame(stream, Bytes{1});
    // The digest is a fixed value, not computed from the chunks, so these seeds exercise the
    // framing and not a matching hash. The same end frame closes the empty file below.
    const auto end = session::files::encode_end_frame(crypto::Sha256Digest{0xAB});
    stream.insert(stream.end(), end.begin(), end.end());
    write("fuzz_file_stream", "two_frames_and_end", stream);
    // With read size 64, the stream goes from the transfer identifier straight to the end frame,
    // without a data frame.
    Bytes empty{64};
    empty.insert(empty.end(), id.begin(), id.end());
    empty.insert(empty.end(), end.begin(), end.end());
    write("fuzz_file_stream", "empty_file", empty);

    // The first string names the seed file, so it must be unique and valid as a file name; the
    // second is the content under test. In "bidi" the override character reverses what follows, so
    // a name ending in "fdp.exe" is displayed as ending in "exe.pdf". "long" is 304 bytes. In
    // "invalid_utf8", 0xC3 needs a continuation byte and 0x28 is not one.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"plain", "report.pdf"},
        {"traversal", "..\\..\\Windows\\evil.exe"},
        {"unix_path", "/etc/../home/user/notes"},
        {"forbidden", "a<b>c?.txt"},
        {"dots_spaces", "  report.pdf. "},
        {"device", "Com1.tar.gz"},
        {"device_space", "lpt9 .doc"},
        {"bidi", "invoice\u202Efdp.exe"},
        {"hidden", ".bashrc"},
        {"unicode", "\u041e\u0442\u0447\u0451\u0442 \u2014 \u5e74\u5ea6.xlsx"},
        {"invalid_utf8", std::string("bad\xC3\x28name\xFF.txt")},
        {"long", std::string(300, 'x') + ".txt"},
        {"invisible", "\uFEFFphoto\u200F\u2028\u200B\u061C.exe"},
        {"spaces_before_extension", "name.pdf" + std::string(74, ' ') + "\u00A0\u3000.exe"},
        {"device_superscript", "COM\u00B9.txt"},
        {"device_console_input", "conin$ .log"},
        {"persian_non_joiner",
         "\u200C\u0645\u06CC\u200C\u200C\u062E\u0648\u0627\u0647\u0645 \u200C.pdf"},
    };
    for (const auto& [name, text] : names) {
        write("fuzz_file_name", name, text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
        return 2;
    }
    // This must come before the seed functions. Their own order is free, since no two of them
    // write to the same target's folder.
    root = argv[1];
    codes_seeds();
    message_seeds();
    stun_seeds();
    dns_seeds();
    punch_seeds();
    screen_audio_seeds();
    file_seeds();
    return 0;
}
