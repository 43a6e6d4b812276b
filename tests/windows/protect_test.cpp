// DPAPI through protect_data / unprotect_data, for real under Wine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/protect.hpp"

namespace varnik::desktop {
namespace {

Bytes sample(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xff);
    }
    return data;
}

TEST(ProtectedStorage, RoundTripsDataOfEverySize) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32},
                                   std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const Bytes plain = sample(size);
        const auto blob = protect_data(plain);
        ASSERT_TRUE(blob.has_value()) << blob.error().detail;
        // The blob is not the data itself: it carries a header and an authentication code.
        EXPECT_GT(blob->size(), plain.size());
        // Only for data long enough that finding it in the blob by chance is out of the question
        // (one byte is in a blob of a few hundred about every other time).
        if (plain.size() >= 16) {
            EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()),
                      blob->end());
        }
        const auto back = unprotect_data(*blob);
        ASSERT_TRUE(back.has_value()) << back.error().detail;
        EXPECT_EQ(*back, plain);
    }
}

TEST(ProtectedStorage, RefusesDamagedBlobs) {
    const Bytes plain = sample(64);
    const auto blob = protect_data(plain);
    ASSERT_TRUE(blob.has_value()) << blob.error().detail;

    struct Damage {
        const char* what;
        Bytes bytes;
    };
    std::vector<Damage> damaged;
    for (const std::size_t at : {blob->size() / 2, blob->size() - 1, blob->size() - 40}) {
        Bytes flipped = *blob;
        flipped[at] ^= 0x01;
        damaged.push_back({"one bit flipped", flipped});
    }
    damaged.push_back({"cut short", Bytes(blob->begin(), blob->end() - 1)});
    damaged.push_back({"empty", Bytes{}});
    damaged.push_back({"not a blob", sample(blob->size())});

    for (const auto& damage : damaged) {
        SCOPED_TRACE(damage.what);
        const auto back = unprotect_data(damage.bytes);
        EXPECT_FALSE(back.has_value());
        if (!back) {
            EXPECT_NE(back.error().detail.find("CryptUnprotectData failed"), std::string::npos)
                << back.error().detail;
        }
    }
}

}  // namespace
}  // namespace varnik::desktop
