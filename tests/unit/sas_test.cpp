#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "identity/sas.hpp"

namespace varnik::identity {
namespace {

using SessionId = std::array<std::uint8_t, 16>;

template <typename Array>
Array filled(std::uint8_t first, std::uint8_t step) {
    Array out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(first + i * step);
    }
    return out;
}

struct SasCase {
    const char* name;
    Fingerprint host;
    Fingerprint viewer;
    SessionId session;
    std::string expected;
};

class SasTest : public ::testing::TestWithParam<SasCase> {};

// Expected values were computed outside this code base with Python's hashlib:
//   d = sha256(b"VARNIK-SAS" + host + viewer + session)
//   "%06d" % (int.from_bytes(d[:4], "big") % 1000000)
TEST_P(SasTest, MatchesIndependentComputation) {
    const SasCase& c = GetParam();
    EXPECT_EQ(short_authentication_string(c.host, c.viewer, c.session), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, SasTest,
    ::testing::Values(
        // host 00..1f, viewer 20..3f, session a0..af; digest starts 256d1ed0.
        SasCase{"Counting", filled<Fingerprint>(0x00, 1), filled<Fingerprint>(0x20, 1),
                filled<SessionId>(0xa0, 1), "908304"},
        // The same inputs with the fingerprints swapped give another number (digest 076d0cf4),
        // so the order host-then-viewer is part of the result.
        SasCase{"FingerprintsSwapped", filled<Fingerprint>(0x20, 1), filled<Fingerprint>(0x00, 1),
                filled<SessionId>(0xa0, 1), "587252"},
        // Digest c90bf7ef = 3373004783; the remainder 4783 keeps its two leading zeros.
        SasCase{"LeadingZeros", filled<Fingerprint>(0x11, 0), filled<Fingerprint>(0x22, 0),
                filled<SessionId>(0x24, 0), "004783"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnik::identity
