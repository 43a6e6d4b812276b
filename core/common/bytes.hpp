#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnik {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Unsigned LEB128: seven value bits per byte, least significant group first, the high bit set on
// every byte but the last.
void append_varint(Bytes& out, std::uint64_t value);

// Reads fields front to back from a borrowed buffer. Every read either succeeds completely or
// returns nothing; a failed read leaves the position where it was.
class ByteReader {
  public:
    explicit ByteReader(ByteView data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ == data_.size(); }

    std::optional<std::uint8_t> u8();
    // A span into the underlying buffer; valid as long as that buffer.
    std::optional<ByteView> take(std::size_t count);

    // LEB128 of at most `max_bytes` bytes whose last possible byte may not exceed `last_max`
    // (so that the value fits its declared width).
    std::optional<std::uint64_t> varint(std::size_t max_bytes, std::uint8_t last_max);
    std::optional<std::uint16_t> varint16() {
        auto v = varint(3, 3);
        return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
    }
    std::optional<std::uint32_t> varint32() {
        auto v = varint(5, 15);
        return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
    }
    std::optional<std::uint64_t> varint64() { return varint(10, 1); }

  private:
    ByteView data_;
    std::size_t pos_ = 0;
};

}  // namespace varnik
