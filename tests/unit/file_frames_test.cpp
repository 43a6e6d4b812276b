/*
 * Checks the byte format of a file stream, then drives it through real files on disk. The encoders
 * and decoders are first held against hand-written bytes. After that, send_through_reader turns a
 * file into the bytes a sender would write, and receive passes those bytes frame by frame to a
 * FileReceiver that stores them. The two helpers meet only in a memory buffer, so a test can
 * damage the bytes in between or announce a wrong size. A stream is a run of data frames closed by
 * one end frame that carries the SHA-256 of the content.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "session/files/file_frames.hpp"
#include "session/files/file_progress.hpp"
#include "session/files/file_reader.hpp"
#include "session/files/file_receiver.hpp"
#include "support/temp_folder.hpp"

namespace varnik::session::files {
namespace {

namespace fs = std::filesystem;

// The fixed start state makes the data the same on each run. Bits 16 to 23 of the state are used
// because the lowest bits of such a generator repeat after very few steps, which could hide
// swapped or repeated blocks.
Bytes pattern_bytes(std::size_t size) {
    Bytes data(size);
    std::uint32_t state = 12345;
    for (auto& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return data;
}

// The stream is closed when the function returns, so the file has its full size on disk before a
// test opens it for reading.
void write_file(const fs::path& path, ByteView data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FileStreamStart, KindByteThenIdBigEndian) {
    const auto start = encode_stream_start(0x01020304);
    EXPECT_EQ(Bytes(start.begin(), start.end()), (Bytes{0x02, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(decode_transfer_id(encode_transfer_id(0xFFFFFFFE)), 0xFFFFFFFEu);
    EXPECT_EQ(decode_transfer_id({0, 0, 0, 7}), 7u);
}

TEST(FileFramePrefix, LengthsFromOneToSixtyFourKibibytes) {
    // A data frame may not be empty, because a length of zero is what marks the end frame. The
    // upper limit is inclusive: 65'536 is 0x00010000, hence the bytes 0, 1, 0, 0, and one byte
    // more is refused on both the encoding and the decoding side.
    EXPECT_FALSE(encode_data_prefix(0));
    EXPECT_EQ(encode_data_prefix(1), (FramePrefix{0, 0, 0, 1}));
    EXPECT_EQ(encode_data_prefix(65'536), (FramePrefix{0, 1, 0, 0}));
    EXPECT_EQ(encode_data_prefix(65'537), std::unexpected(ErrorCode::FileTransferFailed));

    EXPECT_EQ(decode_frame_prefix({0, 0, 0, 0}), FrameHeader{EndFrameHeader{}});
    EXPECT_EQ(decode_frame_prefix({0, 0, 0, 1}), FrameHeader{DataFrameHeader{1}});
    EXPECT_EQ(decode_frame_prefix({0, 1, 0, 0}), FrameHeader{DataFrameHeader{65'536}});
    EXPECT_EQ(decode_frame_prefix({0, 1, 0, 1}), std::unexpected(ErrorCode::FileTransferFailed));
    EXPECT_EQ(decode_frame_prefix({0xFF, 0xFF, 0xFF, 0xFF}),
              std::unexpected(ErrorCode::FileTransferFailed));
}

TEST(FileFrameEncoding, DataAndEndFrames) {
    Bytes out;
    ASSERT_TRUE(append_data_frame(out, Bytes{0xAA, 0xBB}));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 2, 0xAA, 0xBB}));
    EXPECT_EQ(append_data_frame(out, Bytes{}), std::unexpected(ErrorCode::FileTransferFailed));
    EXPECT_EQ(append_data_frame(out, Bytes(65'537)),
              std::unexpected(ErrorCode::FileTransferFailed));
    EXPECT_EQ(out.size(), 6u);  // refused frames add nothing

    crypto::Sha256Digest digest{};
    digest.fill(0x5A);
    const EndFrame end = encode_end_frame(digest);
    // An end frame is 36 bytes: four zero bytes where a data frame has its length, then the 32
    // bytes of the digest.
    EXPECT_EQ(Bytes(end.begin(), end.begin() + 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(end.begin() + 4, end.end()), Bytes(32, 0x5A));
}

// What decode_file_frame makes of a buffer, as text: "need", "error", "data <len> <consumed>",
// "end <first digest byte> <consumed>".
std::string decoded(ByteView buffer) {
    // Three outcomes are not failures: too few bytes so far, one data frame, or the end frame. The
    // consumed count includes the four length bytes, so five bytes of data give "data 5 9", and
    // the caller skips exactly that many to reach the next frame.
    const auto result = decode_file_frame(buffer);
    if (!result) {
        return "error";
    }
    if (std::holds_alternative<NeedMoreData>(*result)) {
        return "need";
    }
    if (const auto* data = std::get_if<DataFrame>(&*result)) {
        return "data " + std::to_string(data->data.size()) + " " + std::to_string(data->consumed);
    }
    const auto& end = std::get<EndOfData>(*result);
    return "end " + std::to_string(end.digest[0]) + " " + std::to_string(end.consumed);
}

TEST(FileFrameDecoding, WholeFramesPartialFramesAndMalformedOnes) {
    Bytes big_frame{0, 1, 0, 0};
    big_frame.resize(4 + 65'536, 0x11);
    // Four prefix bytes plus 32 bytes of 0x7E make a whole end frame, and 0x7E prints as 126 in
    // the expected text. Without its last byte the same frame must wait for more instead of
    // yielding a short digest.
    Bytes end_frame{0, 0, 0, 0};
    end_frame.resize(36, 0x7E);
    Bytes end_short = end_frame;
    end_short.pop_back();
    Bytes two_frames{0, 0, 0, 1, 0x42, 0, 0, 0, 0};

    const std::pair<Bytes, std::string> cases[] = {
        {{}, "need"},
        {{0, 0, 0}, "need"},
        {{0, 0, 0, 5, 1, 2, 3, 4}, "need"},
        {{0, 0, 0, 5, 1, 2, 3, 4, 5}, "data 5 9"},
        {{0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7}, "data 5 9"},  // the next frame's bytes stay
        {big_frame, "data 65536 65540"},
        {end_short, "need"},
        {end_frame, "end 126 36"},
        {two_frames, "data 1 5"},
        // An oversized length is refused at once, without waiting for its bytes.
        {{0, 1, 0, 1}, "error"},
        {{0x80, 0, 0, 0, 1, 2}, "error"},
    };
    for (const auto& [buffer, expected] : cases) {
        EXPECT_EQ(decoded(buffer), expected) << "buffer of " << buffer.size() << " bytes";
    }
}

TEST(ProgressMeter, ReportsEveryStepOfGrowth) {
    // With a step of S the totals run S-1, S, 2S-1, 2S+9, 3S+8 and 3S+9. No report comes at 3S+8
    // although it lies beyond 3S, because the distance is measured from the last report at 2S+9
    // and not from multiples of S.
    ProgressMeter meter;
    EXPECT_FALSE(meter.advance(PROGRESS_STEP - 1));
    EXPECT_TRUE(meter.advance(1));
    EXPECT_FALSE(meter.advance(PROGRESS_STEP - 1));
    EXPECT_TRUE(meter.advance(10));  // 10 past the step: the next report counts from here
    EXPECT_FALSE(meter.advance(PROGRESS_STEP - 1));
    EXPECT_TRUE(meter.advance(1));
    EXPECT_EQ(meter.done(), 3 * PROGRESS_STEP + 9);
}

// Everything a sender writes after the stream start, and the progress it reports on the way.
struct SentStream {
    Bytes bytes;
    // Content bytes per data frame, without the four-byte prefix.
    std::vector<std::size_t> frame_sizes;
    std::vector<std::uint64_t> progress;
};

std::expected<SentStream, ErrorCode> send_through_reader(const fs::path& path, std::uint64_t size) {
    auto reader = FileReader::open(path, size);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    SentStream sent;
    ProgressMeter meter;
    Bytes buffer(file_frame_max);
    // Reading goes on until next returns an empty chunk, not until the offered size has been
    // reached. That last call matters: it lets the reader notice bytes beyond the offered size
    // before the digest is taken and the end frame is written.
    for (;;) {
        const auto chunk = reader->next(buffer);
        if (!chunk) {
            return std::unexpected(chunk.error());
        }
        if (chunk->empty()) {
            break;
        }
        EXPECT_TRUE(append_data_frame(sent.bytes, *chunk));
        sent.frame_sizes.push_back(chunk->size());
        if (meter.advance(chunk->size())) {
            sent.progress.push_back(meter.done());
        }
    }
    const EndFrame end = encode_end_frame(reader->digest());
    sent.bytes.insert(sent.bytes.end(), end.begin(), end.end());
    // The total is added without asking the meter, since the last frames seldom complete a step.
    // For 1'000'000 bytes the meter last reports at 786'432, and the remaining 213'568 bytes would
    // otherwise go unreported.
    sent.progress.push_back(size);
    return sent;
}

// Feeds a whole stream to a receiver; its final path, or the error it stopped with.
std::expected<fs::path, ErrorCode> receive(FileReceiver& receiver, ByteView stream,
                                           std::vector<std::uint64_t>* progress = nullptr) {
    // The view shrinks from the front by the consumed count while the bytes stay in place. The
    // whole stream is already in memory, so a request for more data can only mean that it was cut
    // off.
    while (true) {
        const auto frame = decode_file_frame(stream);
        if (!frame) {
            return std::unexpected(frame.error());
        }
        if (std::holds_alternative<NeedMoreData>(*frame)) {
            return std::unexpected(ErrorCode::FileTransferFailed);  // the stream ended early
        }
        if (const auto* end = std::get_if<EndOfData>(&*frame)) {
            return receiver.on_end(end->digest);
        }
        const auto& data = std::get<DataFrame>(*frame);
        const auto written = receiver.on_data(data.data);
        if (!written) {
            return std::unexpected(written.error());
        }
        // Two layers are unwrapped here: the outer one tells whether writing worked, the inner one
        // holds the running total only when a progress report is due.
        if (*written && progress != nullptr) {
            progress->push_back(**written);
        }
        stream = stream.subspan(data.consumed);
    }
}

class FileStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    fs::path source(const std::string& name, ByteView data) {
        const fs::path path = folder_.path() / "out" / name;
        fs::create_directories(path.parent_path());
        write_file(path, data);
        return path;
    }
    fs::path incoming() const { return folder_.path() / "in"; }
    std::size_t entries_in(const fs::path& folder) const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    // Follows the order a real transfer needs: the folder exists, the part file is created in it,
    // and the receiver then takes ownership of that part file along with the size to expect.
    FileReceiver receiver(const std::string& name, std::uint64_t size) {
        fs::create_directories(incoming());
        auto part = PartFile::create(incoming(), name);
        EXPECT_TRUE(part);
        auto started = FileReceiver::start(size, std::move(*part));
        EXPECT_TRUE(started);
        return std::move(*started);
    }

    testing::TempFolder folder_;
};

TEST_F(FileStreamTest, MillionBytesTravelInSixtyFourKibibyteFrames) {
    const Bytes data = pattern_bytes(1'000'000);
    const fs::path path = source("big.bin", data);
    const auto sent = send_through_reader(path, data.size());
    ASSERT_TRUE(sent);

    // Fifteen full frames carry 983'040 bytes and leave 16'960 for the sixteenth. The sender's
    // progress falls on each fourth full frame, 4 * 65'536 = 262'144. The stream adds 16 prefixes
    // of 4 bytes and the 36-byte end frame, 1'000'100 bytes in total.
    std::vector<std::size_t> expected_frames(15, 65'536);
    expected_frames.push_back(16'960);
    EXPECT_EQ(sent->frame_sizes, expected_frames);
    EXPECT_EQ(sent->progress, (std::vector<std::uint64_t>{262'144, 524'288, 786'432, 1'000'000}));
    EXPECT_EQ(sent->bytes.size(), 16 * 4 + 1'000'000 + 36);

    FileReceiver in = receiver("big.bin", data.size());
    std::vector<std::uint64_t> received_progress;
    const auto stored = receive(in, sent->bytes, &received_progress);
    ASSERT_TRUE(stored) << static_cast<int>(stored.error());
    EXPECT_EQ(*stored, incoming() / "big.bin");
    EXPECT_EQ(read_file(*stored), data);
    // The receiver's list stops at the last full step; the closing total comes from
    // send_through_reader on the sending side only.
    EXPECT_EQ(received_progress, (std::vector<std::uint64_t>{262'144, 524'288, 786'432}));
    EXPECT_FALSE(fs::exists(incoming() / "big.bin.part"));
}

TEST_F(FileStreamTest, EmptyFileIsOnlyTheEndFrame) {
    const fs::path path = source("empty", Bytes{});
    const auto sent = send_through_reader(path, 0);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->frame_sizes.empty());
    const auto digest = crypto::sha256(Bytes{});
    Bytes expected{0, 0, 0, 0};
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(sent->bytes, expected);

    FileReceiver in = receiver("empty", 0);
    const auto stored = receive(in, sent->bytes);
    ASSERT_TRUE(stored);
    EXPECT_EQ(fs::file_size(*stored), 0u);
}

TEST_F(FileStreamTest, SenderFailsWhenTheFileNoLongerHasTheOfferedSize) {
    const Bytes data = pattern_bytes(100'000);
    const fs::path path = source("moving.bin", data);
    // Grew after the offer: more bytes than offered.
    EXPECT_EQ(send_through_reader(path, 99'999), std::unexpected(ErrorCode::FileIo));
    // Shrank: the file ends before the offered size.
    EXPECT_EQ(send_through_reader(path, 100'001), std::unexpected(ErrorCode::FileIo));
    EXPECT_EQ(FileReader::open(folder_.path() / "missing", 1), std::unexpected(ErrorCode::FileIo));
    EXPECT_EQ(FileReader::open(folder_.path(), 1), std::unexpected(ErrorCode::FileIo));
}

TEST_F(FileStreamTest, FileGrowingWhileItIsReadFails) {
    const Bytes data = pattern_bytes(200'000);
    const fs::path path = source("log.txt", data);
    auto reader = FileReader::open(path, data.size());
    ASSERT_TRUE(reader);
    Bytes buffer(file_frame_max);
    ASSERT_TRUE(reader->next(buffer));
    {
        std::ofstream append(path, std::ios::binary | std::ios::app);
        append << "one more line\n";
    }
    std::expected<ByteView, ErrorCode> chunk;
    // A default-constructed expected holds an empty view, which looks like the end of the file, so
    // the condition may only be tested after a read. The 200'000 bytes need four chunks, and the
    // line was appended after the first, so the error must come from a later call.
    do {
        chunk = reader->next(buffer);
    } while (chunk && !chunk->empty());
    EXPECT_EQ(chunk, std::unexpected(ErrorCode::FileIo));
}

TEST_F(FileStreamTest, ReceiverFailuresLeaveNothingBehind) {
    const Bytes data = pattern_bytes(70'000);
    const auto good = send_through_reader(source("doc.bin", data), data.size());
    ASSERT_TRUE(good);

    Bytes corrupted = good->bytes;
    // Skipping the four prefix bytes makes the flipped bit hit content and not the frame length.
    // The frames still parse and the size still fits, so only the digest can reveal the change.
    corrupted[4 + 1000] ^= 0x01;
    Bytes wrong_digest = good->bytes;  // a wrong digest in the end frame
    wrong_digest.back() ^= 0x80;
    // Cutting ten bytes leaves 26 of the 36 in the end frame. The decoder then asks for more data,
    // and it is receive, not the receiver, that reports the failure.
    Bytes ends_early(good->bytes.begin(), good->bytes.end() - 10);
    Bytes end_too_soon{0, 0, 0, 0};
    end_too_soon.resize(36, 0);

    struct Case {
        const char* label;
        std::uint64_t offered;
        const Bytes* stream;
        ErrorCode error;
    };
    const Case cases[] = {
        {"corrupted byte", data.size(), &corrupted, ErrorCode::FileHashMismatch},
        {"wrong digest", data.size(), &wrong_digest, ErrorCode::FileHashMismatch},
        {"more than offered", data.size() - 1, &good->bytes, ErrorCode::FileTransferFailed},
        {"fewer than offered", data.size() + 1, &good->bytes, ErrorCode::FileTransferFailed},
        {"stream ends early", data.size(), &ends_early, ErrorCode::FileTransferFailed},
        {"end before any data", data.size(), &end_too_soon, ErrorCode::FileTransferFailed},
    };
    for (const Case& c : cases) {
        {
            // The inner block ends the receiver's life before the folder is counted, so the count
            // covers what its destruction removes as well. The check that the part file existed
            // keeps the later zero from being true for the wrong reason.
            FileReceiver in = receiver("doc.bin", c.offered);
            EXPECT_TRUE(fs::exists(in.part().part_path())) << c.label;
            EXPECT_EQ(receive(in, *c.stream), std::unexpected(c.error)) << c.label;
        }
        EXPECT_EQ(entries_in(incoming()), 0u) << c.label;
    }
}

}  // namespace
}  // namespace varnik::session::files
