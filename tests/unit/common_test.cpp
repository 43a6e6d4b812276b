/*
 * Exercises shared helpers: the mapping between error codes and their texts, the byte reader with
 * its variable-length integers, and the SHA-256 hasher. The varint limits come from a table walked
 * by a parameterized suite, and a separate round trip checks writer against reader. Hashing is
 * compared with fixed digests first, then piecewise input with the one-shot function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/error_code.hpp"

namespace varnik {
namespace {

TEST(ErrorCodes, NamesFollowTheEnumerationOrder) {
    const char* expected[] = {
        "CONN_CODE_INVALID",
        "CONN_CODE_EXPIRED",
        "CONN_CODE_USED",
        "CONN_VERSION_INCOMPATIBLE",
        "CONN_TIMEOUT",
        "CONN_NAT_TRAVERSAL_FAILED",
        "CONN_PEER_REJECTED",
        "CONN_PEER_BUSY",
        "CONN_IDENTITY_MISMATCH",
        "CONN_LOST",
        "AUTH_PASSWORD_INVALID",
        "AUTH_LOCKED_OUT",
        "CAPTURE_PERMISSION_DENIED",
        "CAPTURE_UNAVAILABLE",
        "INPUT_PERMISSION_DENIED",
        "INPUT_UNSUPPORTED",
        "CODEC_UNAVAILABLE",
        "FILE_TRANSFER_FAILED",
        "INTERNAL_ERROR",
        "FILE_REJECTED",
        "FILE_TOO_LARGE",
        "FILE_HASH_MISMATCH",
        "FILE_NAME_INVALID",
        "FILE_PERMISSION_DENIED",
        "FILE_CANCELLED",
        "FILE_IO",
        "UNKNOWN",
    };
    // The array position is the numeric value of the code, so a code added without its text here
    // stops the build.
    static_assert(std::size(expected) == error_code_count);
    for (std::size_t i = 0; i < error_code_count; ++i) {
        auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(to_text(code), expected[i]) << i;
        // Every named code survives a trip through its text (UNKNOWN maps to itself too).
        EXPECT_EQ(error_code_from_text(expected[i]), code) << expected[i];
    }
}

TEST(ErrorCodes, UnknownTextsBecomeUnknown) {
    // Matching is exact: these near misses differ in letter case, carry a space at one end or lack
    // the last letter, and none may map to the code it resembles.
    for (const char* text : {"", "conn_lost", "CONN_LOST ", " CONN_LOST", "PASSWORD_TOO_SHORT",
                             "CONN_LOS", "SOMETHING_NEW"}) {
        EXPECT_EQ(error_code_from_text(text), ErrorCode::Unknown) << '"' << text << '"';
    }
}

struct VarintCase {
    std::string name;
    Bytes bytes;
    std::size_t max_bytes;
    // The largest value allowed in the last permitted byte. Each byte carries seven bits, so a
    // 16-bit number has 16 - 14 = 2 bits left for its third byte and the limit is 3; for 32 bits
    // it is 15 in the fifth byte.
    std::uint8_t last_max;
    // Absent when the read must be refused.
    std::optional<std::uint64_t> value;
    friend void PrintTo(const VarintCase& c, std::ostream* os) { *os << c.name; }
};

class VarintReading : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintReading, ReadsOrRefusesWithoutMoving) {
    const auto& c = GetParam();
    ByteReader reader(c.bytes);
    auto value = reader.varint(c.max_bytes, c.last_max);
    EXPECT_EQ(value, c.value);
    // A failed read leaves the position where it was; a good one consumes exactly its bytes.
    EXPECT_EQ(reader.remaining(), value ? 0u : c.bytes.size());
}

// Low groups come first: 0x80 0x01 is 0 + 1 * 128 = 128, and 0xff 0xff 0x03 is 127 + 127 * 128 + 3
// * 16384 = 65535. A set top bit announces another byte, which is why a lone 0x80 counts as
// truncated.
INSTANTIATE_TEST_SUITE_P(
    Table, VarintReading,
    ::testing::Values(VarintCase{"zero", {0x00}, 3, 3, 0},
                      VarintCase{"one_byte_max", {0x7f}, 3, 3, 127},
                      VarintCase{"two_bytes", {0x80, 0x01}, 3, 3, 128},
                      VarintCase{"u16_max", {0xff, 0xff, 0x03}, 3, 3, 65535},
                      VarintCase{"u16_third_byte_too_big", {0xff, 0xff, 0x04}, 3, 3, std::nullopt},
                      VarintCase{"u16_too_long", {0x80, 0x80, 0x80, 0x00}, 3, 3, std::nullopt},
                      VarintCase{"u32_max", {0xff, 0xff, 0xff, 0xff, 0x0f}, 5, 15, 4294967295u},
                      VarintCase{
                          "u32_overflow", {0xff, 0xff, 0xff, 0xff, 0x10}, 5, 15, std::nullopt},
                      VarintCase{"u64_max",
                                 {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
                                 10,
                                 1,
                                 std::numeric_limits<std::uint64_t>::max()},
                      VarintCase{"u64_overflow",
                                 {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
                                 10,
                                 1,
                                 std::nullopt},
                      VarintCase{"truncated", {0x80}, 3, 3, std::nullopt},
                      VarintCase{"empty", {}, 3, 3, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Varint, WriterAndReaderAgree) {
    // The pairs 127/128, 16383/16384 and 2097151/2097152 lie on either side of the points where
    // one more byte is needed.
    for (std::uint64_t value : std::initializer_list<std::uint64_t>{
             0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 2097151ull, 2097152ull, 4294967295ull,
             std::numeric_limits<std::uint64_t>::max()}) {
        Bytes out;
        append_varint(out, value);
        ByteReader reader(out);
        EXPECT_EQ(reader.varint64(), value);
        // A surplus byte from the writer would still give the right value, so the end of the data
        // is checked as well.
        EXPECT_TRUE(reader.at_end());
    }
}

TEST(ByteReaderTake, RefusesMoreThanRemains) {
    Bytes data{1, 2, 3};
    ByteReader reader(data);
    EXPECT_FALSE(reader.take(4).has_value());
    // The refused take must consume nothing, otherwise these two bytes would not start at the 1.
    auto two = reader.take(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ((*two)[1], 2);
    EXPECT_EQ(reader.u8(), 3);
    EXPECT_FALSE(reader.u8().has_value());
}

TEST(Sha256, IncrementalEqualsOneShotAndKnownVectors) {
    auto empty = crypto::Sha256::create();
    ASSERT_TRUE(empty);
    const crypto::Sha256Digest empty_digest = empty->finish();
    const crypto::Sha256Digest expected_empty = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                                                 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
                                                 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c,
                                                 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    EXPECT_EQ(empty_digest, expected_empty);

    // "abc" in three pieces.
    auto abc = crypto::Sha256::create();
    ASSERT_TRUE(abc);
    abc->update(as_bytes("a"));
    abc->update(as_bytes(""));
    abc->update(as_bytes("bc"));
    const crypto::Sha256Digest expected_abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                               0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                               0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                               0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(abc->finish(), expected_abc);
    // finish() starts over.
    abc->update(as_bytes("abc"));
    EXPECT_EQ(abc->finish(), expected_abc);

    // The length is no multiple of the piece size: 243 pieces of 4099 bytes cover 996057, and the
    // last holds 3946. Since 4099 is 64 * 64 + 3, the pieces also drift against the 64-byte blocks
    // of SHA-256, so leftovers must carry over between updates.
    Bytes data(1'000'003);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    }
    auto pieces = crypto::Sha256::create();
    ASSERT_TRUE(pieces);
    for (std::size_t at = 0; at < data.size(); at += 4099) {
        pieces->update(ByteView(data).subspan(at, std::min<std::size_t>(4099, data.size() - at)));
    }
    // Moving after the updates shows that the unfinished state travels with the object.
    crypto::Sha256 moved = std::move(*pieces);
    EXPECT_EQ(moved.finish(), crypto::sha256(data));
}

}  // namespace
}  // namespace varnik
