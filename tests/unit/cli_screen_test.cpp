// varnik-cli's handling of a received screen: PNG files read back by a decoder written here from
// the file format, the composed picture of tiles and images, and the files the recorder writes.

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "png.hpp"
#include "screen_picture.hpp"
#include "screen_recorder.hpp"
#include "support/peak_memory.hpp"

namespace varnik::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a big-endian number, the byte order of PNG: 00 00 01 01 gives 257. Each byte is widened to
// 32 unsigned bits before the shift, so a high first byte cannot run into a sign bit. There is no
// range check; the caller must make sure that four bytes exist at that position.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The samples are stored without the per-row filter bytes, so a fully decoded picture has width x
// height x 4 of them.
struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};

// Reads what encode_png writes, checking every rule on the way: signature, chunk CRCs, IHDR first
// with 8-bit RGBA and no interlace, IDAT data that inflates to one filter byte 0 and the samples
// per row, IEND last.
DecodedPng read_png(const Bytes& file) {
    DecodedPng out;
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The fatal ASSERT macros cannot be used in a function that returns a value, so a broken
    // structure is reported with ADD_FAILURE and followed by an early return.
    if (file.size() < 8 || !std::equal(signature.begin(), signature.end(), file.begin())) {
        ADD_FAILURE() << "no PNG signature";
        return out;
    }
    std::size_t at = 8;
    std::vector<std::string> types;
    Bytes idat;
    // Twelve bytes is the smallest chunk: four each for length, type and CRC, with no data between
    // them.
    while (at + 12 <= file.size()) {
        const std::uint32_t length = be32(file, at);
        if (at + 12 + length > file.size()) {
            ADD_FAILURE() << "chunk runs past the end";
            return out;
        }
        const std::string type(file.begin() + at + 4, file.begin() + at + 8);
        const std::uint8_t* data = file.data() + at + 8;
        // The CRC covers the type and the data but not the length field, so it starts four bytes
        // into the chunk and runs over length + 4 bytes. The inner call only supplies the starting
        // value.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), file.data() + at + 4, length + 4);
        EXPECT_EQ(be32(file, at + 8 + length), crc) << "CRC of " << type;
        types.push_back(type);
        if (type == "IHDR") {
            EXPECT_EQ(length, 13u);
            Bytes header(data, data + length);
            out.width = be32(header, 0);
            out.height = be32(header, 4);
            EXPECT_EQ(header[8], 8) << "bit depth";
            EXPECT_EQ(header[9], 6) << "colour type RGBA";
            EXPECT_EQ(header[10], 0);
            EXPECT_EQ(header[11], 0);
            EXPECT_EQ(header[12], 0) << "interlace";
        } else if (type == "IDAT") {
            // The data may be split over several IDAT chunks that form one zlib stream, so the
            // pieces are joined here and inflated after the loop.
            idat.insert(idat.end(), data, data + length);
        }
        at += 12 + length;
    }
    // A tail of fewer than 12 bytes ends the loop without being read, and this check catches it.
    EXPECT_EQ(at, file.size()) << "bytes after the last chunk";
    EXPECT_FALSE(types.empty());
    if (types.empty() || types.front() != "IHDR" || types.back() != "IEND") {
        ADD_FAILURE() << "IHDR must come first and IEND last";
        return out;
    }
    const std::size_t row = std::size_t{out.width} * 4;
    // Each row is one filter byte followed by its samples. A 3 x 2 picture inflates to (12 + 1) x
    // 2 = 26 bytes, of which 24 are samples.
    Bytes raw((row + 1) * out.height);
    // Goes in as the room available and comes back as the number of bytes inflated. Too much data
    // makes uncompress fail; too little shows in the size check after it.
    uLongf raw_size = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &raw_size, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(raw_size, raw.size());
    for (std::uint32_t y = 0; y < out.height; ++y) {
        EXPECT_EQ(raw[y * (row + 1)], 0) << "filter of row " << y;
        out.rgba.insert(out.rgba.end(), raw.begin() + y * (row + 1) + 1,
                        raw.begin() + (y + 1) * (row + 1));
    }
    return out;
}

// A file that cannot be opened gives an empty vector, which read_png then reports as having no
// signature.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Neighbouring channels and pixels differ, alpha included: the first pixel is 0, 7, 14, 21 and the
// second 29, 36, 43, 50. A swapped channel or a shifted row therefore changes the bytes. Each
// pixel adds 29, so the values repeat after 256 pixels.
Bytes pattern(std::uint32_t width, std::uint32_t height) {
    Bytes rgba(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 4);
    }
    return rgba;
}

TEST(Png, WrittenPicturesReadBackExactly) {
    struct Size {
        std::uint32_t width, height;
    };
    // 257 needs two bytes of the width field, and since the pattern repeats after 256 pixels, rows
    // of 257 still differ from each other.
    for (const Size size : {Size{1, 1}, Size{3, 2}, Size{257, 3}, Size{64, 100}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const Bytes rgba = pattern(size.width, size.height);
        auto png = encode_png(size.width, size.height, rgba);
        ASSERT_TRUE(png.has_value()) << png.error();
        auto decoded = read_png(*png);
        EXPECT_EQ(decoded.width, size.width);
        EXPECT_EQ(decoded.height, size.height);
        EXPECT_EQ(decoded.rgba, rgba);
    }
}

TEST(Png, EmptyPicturesAndWrongLengthsAreRefused) {
    EXPECT_FALSE(encode_png(0, 4, {}).has_value());
    EXPECT_FALSE(encode_png(4, 0, {}).has_value());
    // A 2 x 2 picture needs exactly 16 bytes; 15 and 17 are both refused.
    const Bytes short_by_one(2 * 2 * 4 - 1);
    EXPECT_FALSE(encode_png(2, 2, short_by_one).has_value());
    const Bytes long_by_one(2 * 2 * 4 + 1);
    EXPECT_FALSE(encode_png(2, 2, long_by_one).has_value());
}

TEST(Png, WriteReplacesTheFileWhole) {
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("cli_png_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "latest.png";
    ASSERT_TRUE(write_png(path, 4, 4, pattern(4, 4)).has_value());
    // Pictures of 4 x 4 and 8 x 2 both take 64 bytes, and the pattern depends on the byte position
    // alone, so their samples are equal. The width check is what tells the second picture from the
    // first.
    const Bytes second = pattern(8, 2);
    ASSERT_TRUE(write_png(path, 8, 2, second).has_value());
    auto decoded = read_png(read_file(path));
    EXPECT_EQ(decoded.width, 8u);
    EXPECT_EQ(decoded.rgba, second);
    EXPECT_FALSE(std::filesystem::exists(dir / "latest.png.part"));
    // The folder must exist already: write_png reports an error and does not create it.
    EXPECT_FALSE(write_png(dir / "missing" / "x.png", 4, 4, pattern(4, 4)).has_value());
    std::filesystem::remove_all(dir);
}

// Someone who can write to the picture's folder plants symbolic links where the writer could be
// expected to write: at the picture itself and at the name a temporary file would predictably
// get. Neither is followed, what they point to stays as it was, and the picture is the user's
// alone.
TEST(Png, WriteFollowsNoPlantedLinkAndKeepsThePictureToItsOwner) {
    namespace fs = std::filesystem;
    const auto dir =
        fs::path(::testing::TempDir()) / ("cli_png_links_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since create_symlink
    // throws when the name is taken.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto victim = dir / "victim.txt";
    const auto other_victim = dir / "other_victim.txt";
    std::ofstream(victim) << "keep me";
    std::ofstream(other_victim) << "keep me too";
    const auto path = dir / "latest.png";
    fs::create_symlink(victim, dir / "latest.png.part");
    fs::create_symlink(other_victim, path);

    const Bytes rgba = pattern(4, 4);
    ASSERT_TRUE(write_png(path, 4, 4, rgba).has_value());
    const auto text_of = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text_of(victim), "keep me");
    EXPECT_EQ(text_of(other_victim), "keep me too");
    EXPECT_TRUE(fs::is_symlink(dir / "latest.png.part")) << "the planted link is left alone";
    // Fatal because the checks after it follow links: with a link still in place they would
    // examine the other victim's file instead of the picture.
    ASSERT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_png(read_file(path)).rgba, rgba);
    // The mask keeps the nine read, write and execute bits, so this asks for exactly 0600, with
    // nothing for group or others.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Nothing else was left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++entries;
    }
    EXPECT_EQ(entries, 4u) << "the two victims, the planted link and the picture";
    fs::remove_all(dir);
}

TEST(Png, IndependentDecoderReadsTheSamePixels) {
    // The shell's exit status tells whether ffmpeg can be found; without it the test is skipped,
    // not failed.
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("cli_png_ffmpeg_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes rgba = pattern(37, 11);
    ASSERT_TRUE(write_png(dir / "in.png", 37, 11, rgba).has_value());
    // The paths are wrapped in single quotes for the shell, so the temporary folder's name must
    // not contain one. The raw output has no header and no row padding, so it can be compared byte
    // for byte: 37 x 11 x 4 = 1628 bytes.
    const std::string command = "ffmpeg -nostdin -v error -i '" + (dir / "in.png").string() +
                                "' -f rawvideo -pix_fmt rgba '" + (dir / "out.rgba").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "out.rgba"), rgba);
    std::filesystem::remove_all(dir);
}

// A JPEG of one colour (4:4:4, quality 100, so it decodes within a step or two of the colour).
Bytes solid_jpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes rgba;
    for (int i = 0; i < width * height; ++i) {
        rgba.insert(rgba.end(), {r, g, b, 255});
    }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows. With a null buffer and size 0 the library allocates
    // the output itself, so it must be copied out and then released with tjFree.
    const int rc =
        tjCompress2(tj, rgba.data(), width, 0, height, TJPF_RGBA, &jpeg, &size, TJSAMP_444, 100, 0);
    Bytes out;
    if (rc == 0) {
        out.assign(jpeg, jpeg + size);
    }
    tjFree(jpeg);
    tjDestroy(tj);
    // Checked after the buffer and the handle are released, so a failure leaks neither; the caller
    // then gets an empty vector.
    EXPECT_EQ(rc, 0);
    return out;
}

struct Colour {
    std::uint8_t r, g, b;
};

// Whether pixel (x, y) is within 3 of `c` in every channel, with alpha 255.
::testing::AssertionResult pixel_is(const ComposedPicture& picture, std::uint32_t x,
                                    std::uint32_t y, Colour c) {
    // Rows are packed without padding: on a 64-pixel-wide picture, (8, 8) starts at byte (8 x 64 +
    // 8) x 4 = 2080. The caller must keep x and y inside the picture, as nothing checks them here.
    const auto* p = &picture.rgba()[(std::size_t{y} * picture.width() + x) * 4];
    auto near = [](int a, int b) { return a - b <= 3 && b - a <= 3; };
    if (near(p[0], c.r) && near(p[1], c.g) && near(p[2], c.b) && p[3] == 255) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1]) << ","
           << int(p[2]) << "," << int(p[3]) << ", wanted " << int(c.r) << "," << int(c.g) << ","
           << int(c.b);
}

TEST(ComposedPicture, TilesAreDrawnInPlaceOverWhatWasThere) {
    ComposedPicture picture;
    const Colour black{0, 0, 0}, red{220, 20, 30}, blue{10, 40, 200}, green{30, 180, 60};
    // A 64 × 48 screen: a band over the top rows, then a tile inside it, then one that reaches
    // past the right and bottom edges and is cut off there.
    ASSERT_TRUE(picture.draw_tile(64, 48, 0, 0, solid_jpeg(64, 16, red.r, red.g, red.b)));
    ASSERT_TRUE(picture.draw_tile(64, 48, 8, 8, solid_jpeg(16, 16, blue.r, blue.g, blue.b)));
    ASSERT_TRUE(picture.draw_tile(64, 48, 56, 40, solid_jpeg(16, 16, green.r, green.g, green.b)));
    ASSERT_EQ(picture.width(), 64u);
    ASSERT_EQ(picture.height(), 48u);
    ASSERT_EQ(picture.rgba().size(), 64u * 48 * 4);

    struct Probe {
        std::uint32_t x, y;
        Colour colour;
    };
    // The probes sit on both sides of the edges. Blue covers 8 to 23 in both directions, so (23,
    // 23) is blue and (24, 8) is red again. It reaches below the red band, which ends at row 15:
    // (8, 16) is blue while (8, 24) is black, as is everything not drawn on. Green starts at (56,
    // 40), so (63, 39) just above it is still black.
    const Probe probes[] = {
        {0, 0, red},     {63, 15, red},   {7, 8, red},     {8, 8, blue},   {23, 23, blue},
        {24, 8, red},    {8, 16, blue},   {8, 24, black},  {0, 16, black}, {55, 47, black},
        {56, 40, green}, {63, 47, green}, {63, 39, black},
    };
    for (const auto& p : probes) {
        EXPECT_TRUE(pixel_is(picture, p.x, p.y, p.colour));
    }
}

TEST(ComposedPicture, ImagesReplaceAndANewScreenSizeStartsOver) {
    ComposedPicture picture;
    ASSERT_TRUE(picture.draw_tile(32, 32, 0, 0, solid_jpeg(32, 32, 200, 200, 200)));

    const Bytes image = pattern(5, 3);
    // Images arrive as plain RGBA, not JPEG, so the result can be compared exactly.
    picture.replace(5, 3, image);
    EXPECT_EQ(picture.width(), 5u);
    EXPECT_EQ(picture.height(), 3u);
    EXPECT_EQ(picture.rgba(), image);

    // A tile of another screen size: what was there is gone.
    ASSERT_TRUE(picture.draw_tile(16, 16, 8, 0, solid_jpeg(8, 8, 200, 200, 200)));
    EXPECT_EQ(picture.width(), 16u);
    EXPECT_TRUE(pixel_is(picture, 0, 0, {0, 0, 0}));
    EXPECT_TRUE(pixel_is(picture, 8, 0, {200, 200, 200}));

    // Not a JPEG: refused, nothing changes.
    const Bytes before = picture.rgba();
    // Starts with the two bytes that open a JPEG, so looking at those alone would not be enough to
    // refuse it.
    const Bytes junk = {0xff, 0xd8, 0x00, 0x01, 0x02};
    EXPECT_FALSE(picture.draw_tile(16, 16, 0, 0, junk).has_value());
    EXPECT_EQ(picture.rgba(), before);
}

using varnik::testing::peak_resident_bytes;

TEST(ComposedPicture, SizesOverTheLimitAreRefusedBeforeTheyAreAllocated) {
    struct Case {
        const char* what;
        std::uint32_t frame_width, frame_height;
        std::uint32_t tile_width, tile_height;
        const char* error;  // nothing when the tile is drawn
    };
    // 16384 is the last size accepted and 16385 the first refused, for width and height alike. The
    // tile has its own limit because it may reach past the screen and be cut off: the last case
    // has an allowed screen and a tile that is 16 pixels too wide.
    const Case cases[] = {
        {"as wide as the limit", 16384, 8, 16384, 8, nullptr},
        {"a screen one pixel wider", 16385, 8, 16, 8,
         "the screen size 16385x8 is not between 1 and 16384 pixels a side"},
        {"a screen one pixel taller", 8, 16385, 8, 8,
         "the screen size 8x16385 is not between 1 and 16384 pixels a side"},
        {"a screen of no width", 0, 8, 8, 8,
         "the screen size 0x8 is not between 1 and 16384 pixels a side"},
        // 512 MiB of RGBA if it were taken.
        {"the widest screen a tile header can name", 65535, 2048, 16, 8,
         "the screen size 65535x2048 is not between 1 and 16384 pixels a side"},
        {"a tile wider than the limit", 16384, 8, 16400, 8,
         "the tile size 16400x8 is not between 1 and 16384 pixels a side"},
    };
    for (const auto& c : cases) {
        ComposedPicture picture;
        // Each case starts from a small finished picture, so a refusal can be shown to leave both
        // its size and its pixels alone.
        ASSERT_TRUE(picture.draw_tile(32, 32, 0, 0, solid_jpeg(32, 32, 200, 200, 200)));
        const Bytes before = picture.rgba();
        const Bytes jpeg = solid_jpeg(static_cast<int>(c.tile_width),
                                      static_cast<int>(c.tile_height), 10, 40, 200);
        // Read after the JPEG is built, so the memory for making it is not counted. A peak does
        // not fall, so the difference is the new high reached inside draw_tile.
        const std::size_t peak_before = peak_resident_bytes();
        auto drawn = picture.draw_tile(c.frame_width, c.frame_height, 0, 0, jpeg);
        const std::size_t grown = peak_resident_bytes() - peak_before;
        if (c.error == nullptr) {
            ASSERT_TRUE(drawn.has_value()) << c.what << ": " << drawn.error();
            EXPECT_EQ(picture.width(), c.frame_width) << c.what;
            // The last column of the widest screen, at the far end of a tile that spans it.
            EXPECT_TRUE(pixel_is(picture, c.frame_width - 1, 0, {10, 40, 200})) << c.what;
            continue;
        }
        // The bound of 64 MiB is far below the 512 MiB that the 65535 x 2048 screen would need.
        EXPECT_LT(grown, std::size_t{64} << 20) << c.what << ": peak grew by " << grown;
        // error() may be read only when there is no value, so a tile that was wrongly drawn is
        // turned into the text "drawn" first.
        EXPECT_EQ(drawn.has_value() ? std::string("drawn") : drawn.error(), c.error) << c.what;
        EXPECT_EQ(picture.width(), 32u) << c.what;
        EXPECT_TRUE(picture.rgba() == before) << c.what;
    }
}

TEST(ScreenRecorder, WritesAFilePerUpdateAndTheLatestPictureAtTheEnd) {
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("cli_recorder_" + std::to_string(::getpid()));
    // A numbered picture left by an earlier run would upset the check that there is no third one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "frames");
    std::ostringstream status, errors;
    // Drawn from the same JPEG bytes as the recorder gets, so the two pictures can be compared
    // exactly although JPEG is lossy.
    ComposedPicture expected_after_tile;
    const Bytes tile = solid_jpeg(32, 16, 10, 120, 250);
    ASSERT_TRUE(expected_after_tile.draw_tile(32, 32, 0, 16, tile));
    const Bytes image = pattern(6, 4);
    {
        ScreenSaveOptions options;
        options.picture_file = dir / "latest.png";
        options.every = std::chrono::hours(1);  // only the final write happens in this test
        options.directory = dir / "frames";
        // The recorder lives in its own scope because the latest picture is written when it ends;
        // the files are read only after that. The two streams are declared outside and outlive it.
        ScreenRecorder recorder(options, status, errors);
        // Each update gets the next number: the tile becomes 000001.png, as the whole 32 x 32
        // picture and not just the tile, and the image becomes 000002.png.
        recorder.on_tile(32, 32, 0, 16, tile);
        recorder.on_image(6, 4, image);
    }
    EXPECT_EQ(errors.str(), "");
    auto first = read_png(read_file(dir / "frames" / "000001.png"));
    EXPECT_EQ(first.width, 32u);
    EXPECT_EQ(first.rgba, expected_after_tile.rgba());
    auto second = read_png(read_file(dir / "frames" / "000002.png"));
    EXPECT_EQ(second.rgba, image);
    // The final write goes to the picture file alone and does not add a numbered one.
    EXPECT_FALSE(std::filesystem::exists(dir / "frames" / "000003.png"));
    auto latest = read_png(read_file(dir / "latest.png"));
    EXPECT_EQ(latest.width, 6u);
    EXPECT_EQ(latest.rgba, image);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnik::cli
