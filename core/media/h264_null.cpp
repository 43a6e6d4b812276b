// H.264 back-end for systems without a video codec: nothing can be created, so the streaming
// path stays on JPEG tiles.

#include "media/h264.hpp"

namespace varnik::media {

// Empty, but defined: the unique_ptr members can only destroy a complete type, so both definitions
// must come before the constructors and destructors below.
class H264Encoder::Impl {};
class H264Decoder::Impl {};

std::expected<H264Encoder, H264Error> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t fps,
                                                          std::uint32_t /*bitrate*/) {
    // The size rule is checked first, so a bad size gives the same error as the shared rule
    // demands: 63 × 64 at 30 fps yields FrameSize, 64 × 64 yields Unsupported.
    if (!encoder_size_ok(width, height, fps)) {
        return std::unexpected(H264Error{H264ErrorKind::FrameSize, {}});
    }
    return std::unexpected(H264Error{H264ErrorKind::Unsupported, {}});
}

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
// Defaulted here and not in the header, where Impl is only declared and could not be deleted.
H264Encoder::~H264Encoder() = default;

// create never returns an encoder, so this and the members below exist to complete the interface
// for the linker.
std::expected<std::vector<EncodedPacket>, H264Error> H264Encoder::encode(
    std::span<const std::uint8_t>, bool) {
    return std::unexpected(H264Error{H264ErrorKind::Unsupported, {}});
}
void H264Encoder::set_bitrate(std::uint32_t) {}
std::uint32_t H264Encoder::width() const {
    return 0;
}
std::uint32_t H264Encoder::height() const {
    return 0;
}
std::string H264Encoder::implementation() const {
    return {};
}

// There is no size to check, so the answer is Unsupported at once, which is_temporary reports as
// not worth retrying.
std::expected<H264Decoder, H264Error> H264Decoder::create() {
    return std::unexpected(H264Error{H264ErrorKind::Unsupported, {}});
}

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

std::expected<std::vector<DecodedPicture>, H264Error> H264Decoder::decode(
    std::span<const std::uint8_t>) {
    return std::unexpected(H264Error{H264ErrorKind::Unsupported, {}});
}

}  // namespace varnik::media
