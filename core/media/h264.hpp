#pragma once

// H.264 video: the host encodes captured BGRA frames, the viewer decodes the packets back to RGBA
// pictures. One interface over per-platform back-ends chosen at build time (libavcodec on Linux,
// Media Foundation transforms on Windows, a null back-end elsewhere that gives Unsupported). Both
// objects run in low-latency mode: every packet can be sent as soon as it is produced, and a
// picture comes out of the decoder for the packet that completes it. This header pulls in no
// platform or third-party header.
//
// Each object is created and used on one thread; objects may be moved between threads while idle.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varnik::media {

enum class H264ErrorKind : std::uint8_t {
    Unsupported,      // "H.264 is not supported on this platform"
    NoTransform,      // "no usable H.264 transform is available"
    FrameSize,        // "the frame size cannot be used with H.264"
    MediaFoundation,  // "media foundation call failed: " + detail
};

struct H264Error {
    H264ErrorKind kind = H264ErrorKind::Unsupported;
    // Only for MediaFoundation: the platform's description of the failed call, or one of
    // "encoder did not ask for input" and "decoded picture is smaller than expected".
    std::string detail;

    bool operator==(const H264Error&) const = default;
};

std::string to_text(const H264Error& error);

// Whether a new encoder or decoder may succeed where this one failed: true for a failed codec
// call (MediaFoundation); Unsupported, NoTransform and FrameSize repeat on every try.
bool is_temporary(const H264Error& error);

// The size rule of the encoder: fps ≠ 0, both sides at least 64 pixels and even.
bool encoder_size_ok(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

struct EncodedPacket {
    // The packet starts a picture that decodes without any earlier one (an IDR picture with its
    // parameter sets in front).
    bool keyframe = false;
    // One access unit in Annex B byte-stream form, exactly as the encoder produced it; sent and
    // fed to the decoder unchanged.
    std::vector<std::uint8_t> data;
};

struct DecodedPicture {
    // width × height pixels, bytes R, G, B, 255, rows of exactly width × 4 bytes.
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class H264Encoder {
  public:
    class Impl;

    // `bitrate` in bits per second; `fps` sets the time base and the key-picture interval (one
    // key picture every 2 × fps frames). FrameSize when the size rule does not hold.
    static std::expected<H264Encoder, H264Error> create(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fps, std::uint32_t bitrate);

    H264Encoder(H264Encoder&&) noexcept;
    H264Encoder& operator=(H264Encoder&&) noexcept;
    ~H264Encoder();

    // `bgra`: exactly width × height × 4 bytes (B, G, R, A), otherwise FrameSize. With
    // `force_keyframe` this frame is encoded as a key picture. The result may be empty while the
    // encoder buffers. After an error the encoder is not used again.
    std::expected<std::vector<EncodedPacket>, H264Error> encode(std::span<const std::uint8_t> bgra,
                                                                bool force_keyframe);

    // Changes the mean bit rate (bits per second) from the next frame on where the encoder
    // supports it; otherwise, and on failure, nothing changes.
    void set_bitrate(std::uint32_t bitrate);

    std::uint32_t width() const;
    std::uint32_t height() const;
    // The name of the codec implementation in use, for logs ("libx264", ...).
    std::string implementation() const;

  private:
    explicit H264Encoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class H264Decoder {
  public:
    class Impl;

    static std::expected<H264Decoder, H264Error> create();

    H264Decoder(H264Decoder&&) noexcept;
    H264Decoder& operator=(H264Decoder&&) noexcept;
    ~H264Decoder();

    // Decodes one access unit (one EncodedPacket's data). The result may be empty; a change of
    // picture size in the stream is followed without a new decoder. A picture with a side over
    // the viewer's limit (varnik_picture_size_ok) gives FrameSize before any memory is taken for
    // it. After an error the caller decides whether to go on.
    std::expected<std::vector<DecodedPicture>, H264Error> decode(
        std::span<const std::uint8_t> access_unit);

  private:
    explicit H264Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnik::media
