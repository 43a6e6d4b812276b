/*
 * Writes variable-length integers and reads them back along with raw bytes, advancing the position
 * only once a read has succeeded.
 */
#include "common/bytes.hpp"

namespace varnik {

void append_varint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low eight bits: 300 is written as 0xAC, then 0x02.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::optional<std::uint8_t> ByteReader::u8() {
    if (pos_ >= data_.size()) {
        return std::nullopt;
    }
    return data_[pos_++];
}

std::optional<ByteView> ByteReader::take(std::size_t count) {
    if (count > remaining()) {
        return std::nullopt;
    }
    auto view = data_.subspan(pos_, count);
    pos_ += count;
    return view;
}

std::optional<std::uint64_t> ByteReader::varint(std::size_t max_bytes, std::uint8_t last_max) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < max_bytes; ++i) {
        if (pos_ + i >= data_.size()) {
            return std::nullopt;
        }
        std::uint8_t byte = data_[pos_ + i];
        // Three bytes carry 21 bits, so varint16 caps the third at 3, leaving 14 + 2 = 16; the cap
        // also refuses a continuation bit there.
        if (i + 1 == max_bytes && byte > last_max) {
            return std::nullopt;
        }
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            pos_ += i + 1;
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace varnik
