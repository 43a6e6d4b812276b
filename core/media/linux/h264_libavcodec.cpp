// H.264 back-end on FFmpeg's libavcodec. Encoder: the first of the machine's hardware H.264
// encoders that takes pictures from system memory and opens, then libx264, then OpenH264; all
// set up for live streaming (no B-frames, no look-ahead, constant bit rate, a key picture every
// 2 × fps frames, key pictures on request). Decoder: FFmpeg's own H.264 decoder. The colour
// conversions on both sides are ours (BT.601 limited range, NV12).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/h264.hpp"
#include "media/pixel.hpp"
#include "varnik/picture_limits.h"

namespace varnik::media {
namespace {

struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
// libavcodec writes its diagnostics to standard error: a hardware encoder whose driver is
// missing, the encoder's statistics at its end. They belong in our log, at debug level.
void forward_libav_log(void* context, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING || !spdlog::should_log(spdlog::level::debug)) {
        return;
    }
    char line[512];
    int print_prefix = 1;
    av_log_format_line2(context, level, format, args, line, sizeof line, &print_prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    if (!text.empty()) {
        spdlog::debug("libavcodec: {}", text);
    }
}

// Installed once, before the first codec is opened; libavcodec keeps one log for the process.
void route_libav_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&forward_libav_log); });
}

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Owns the options handed to avcodec_open2, which takes out the ones it used.
class Options {
  public:
    Options(std::initializer_list<std::pair<const char*, const char*>> entries) {
        for (const auto& [key, value] : entries) {
            av_dict_set(&dictionary_, key, value, 0);
        }
    }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() { av_dict_free(&dictionary_); }
    AVDictionary** get() { return &dictionary_; }

  private:
    AVDictionary* dictionary_ = nullptr;
};

H264Error call_failed(std::string_view call, int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return H264Error{H264ErrorKind::MediaFoundation,
                     std::string(call) + ": " + text.data() + " (" + std::to_string(code) + ")"};
}

H264Error size_error() {
    return H264Error{H264ErrorKind::FrameSize, {}};
}

H264Error failed(std::string text) {
    return H264Error{H264ErrorKind::MediaFoundation, std::move(text)};
}

// The picture layout an encoder is fed in: NV12 straight from the conversion when it takes it,
// else planar 4:2:0 with the chroma pairs split; none when it takes neither from system memory.
AVPixelFormat input_format(const AVCodec* codec) {
    bool planar = false;
    for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_NV12) {
            return AV_PIX_FMT_NV12;
        }
        planar = planar || *f == AV_PIX_FMT_YUV420P;
    }
    return planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NONE;
}

// Encoder-specific settings for live streaming; libavcodec leaves unknown keys alone, but each
// set is only given to the encoder it names.
void add_encoder_options(const AVCodec* codec, Options& options) {
    const std::string_view name = codec->name;
    AVDictionary** d = options.get();
    if (name == "libx264") {
        // zerolatency: no frame threads, no look-ahead, no B-frames; sliced threads instead.
        av_dict_set(d, "preset", "veryfast", 0);
        av_dict_set(d, "tune", "zerolatency", 0);
        av_dict_set(d, "profile", "main", 0);
        av_dict_set(d, "forced-idr", "1", 0);
        av_dict_set(d, "rc-lookahead", "0", 0);
        // Key pictures exactly every gop_size frames: no extra ones at scene cuts.
        av_dict_set(d, "x264-params", "scenecut=0", 0);
    } else if (name == "libopenh264") {
        av_dict_set(d, "rc_mode", "bitrate", 0);
        av_dict_set(d, "allow_skip_frames", "0", 0);
    } else if (name == "h264_nvenc") {
        av_dict_set(d, "preset", "p1", 0);
        av_dict_set(d, "tune", "ull", 0);
        av_dict_set(d, "rc", "cbr", 0);
        av_dict_set(d, "zerolatency", "1", 0);
        av_dict_set(d, "delay", "0", 0);
        av_dict_set(d, "forced-idr", "1", 0);
        av_dict_set(d, "no-scenecut", "1", 0);
    } else if (name == "h264_qsv") {
        av_dict_set(d, "async_depth", "1", 0);
        av_dict_set(d, "look_ahead", "0", 0);
        av_dict_set(d, "forced_idr", "1", 0);
    }
}

void apply_bitrate(AVCodecContext* context, std::uint32_t bitrate) {
    // Constant bit rate: mean = maximum, with a one-second rate-control buffer.
    context->bit_rate = bitrate;
    context->rc_min_rate = 0;
    context->rc_max_rate = bitrate;
    context->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(bitrate, INT32_MAX));
}

// The encoders in order of preference: hardware ones that take system-memory pictures, then
// libx264, then OpenH264.
std::vector<const AVCodec*> encoder_candidates() {
    std::vector<const AVCodec*> hardware;
    void* opaque = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&opaque)) {
        if (codec->id == AV_CODEC_ID_H264 && av_codec_is_encoder(codec) != 0 &&
            (codec->capabilities & AV_CODEC_CAP_HARDWARE) != 0 &&
            input_format(codec) != AV_PIX_FMT_NONE) {
            hardware.push_back(codec);
        }
    }
    for (const char* name : {"libx264", "libopenh264"}) {
        if (const AVCodec* codec = avcodec_find_encoder_by_name(name)) {
            hardware.push_back(codec);
        }
    }
    return hardware;
}

}  // namespace

class H264Encoder::Impl {
  public:
    CodecContextPtr context;
    FramePtr frame{av_frame_alloc()};
    PacketPtr packet{av_packet_alloc()};
    std::vector<std::uint8_t> nv12;  // the conversion's output, reused
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t frames_submitted = 0;
    std::string name;

    static std::expected<std::unique_ptr<Impl>, H264Error> open(const AVCodec* codec,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t fps,
                                                                std::uint32_t bitrate);

    // Puts the NV12 picture in `nv12` into `frame` in the encoder's input layout.
    std::expected<void, H264Error> fill_frame();
};

std::expected<std::unique_ptr<H264Encoder::Impl>, H264Error> H264Encoder::Impl::open(
    const AVCodec* codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    std::uint32_t bitrate) {
    auto impl = std::make_unique<Impl>();
    impl->context.reset(avcodec_alloc_context3(codec));
    if (!impl->context || !impl->frame || !impl->packet) {
        return std::unexpected(failed("out of memory"));
    }
    AVCodecContext* c = impl->context.get();
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->pix_fmt = input_format(codec);
    c->time_base = AVRational{1, static_cast<int>(fps)};
    c->framerate = AVRational{static_cast<int>(fps), 1};
    c->sample_aspect_ratio = AVRational{1, 1};
    c->gop_size = static_cast<int>(std::min<std::uint64_t>(2ull * fps, INT32_MAX));
    c->max_b_frames = 0;
    c->thread_count = 0;  // as many as the encoder finds useful
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Tell every decoder how our NV12 was made.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_SMPTE170M;
    c->color_trc = AVCOL_TRC_SMPTE170M;
    apply_bitrate(c, bitrate);

    Options options{};
    add_encoder_options(codec, options);
    if (int rc = avcodec_open2(c, codec, options.get()); rc < 0) {
        return std::unexpected(call_failed(std::string("avcodec_open2 ") + codec->name, rc));
    }

    AVFrame* f = impl->frame.get();
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    f->color_range = c->color_range;
    f->colorspace = c->colorspace;
    if (c->pix_fmt == AV_PIX_FMT_YUV420P) {
        if (int rc = av_frame_get_buffer(f, 0); rc < 0) {
            return std::unexpected(call_failed("av_frame_get_buffer", rc));
        }
    }
    impl->width = width;
    impl->height = height;
    impl->name = codec->name;
    return impl;
}

std::expected<void, H264Error> H264Encoder::Impl::fill_frame() {
    AVFrame* f = frame.get();
    std::uint8_t* luma = nv12.data();
    std::uint8_t* chroma = luma + static_cast<std::size_t>(width) * height;
    if (context->pix_fmt == AV_PIX_FMT_NV12) {
        // Not reference-counted: libavcodec keeps a copy only if it must hold the picture past
        // avcodec_send_frame, so the work buffer is free again when encode returns.
        f->data[0] = luma;
        f->linesize[0] = static_cast<int>(width);
        f->data[1] = chroma;
        f->linesize[1] = static_cast<int>(width);
        return {};
    }
    // Planar: the frame's buffers are ours again unless the encoder still holds the last picture.
    if (int rc = av_frame_make_writable(f); rc < 0) {
        return std::unexpected(call_failed("av_frame_make_writable", rc));
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0],
                    luma + static_cast<std::size_t>(y) * width, width);
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        const std::uint8_t* pairs = chroma + static_cast<std::size_t>(y) * width;
        std::uint8_t* u = f->data[1] + static_cast<std::ptrdiff_t>(y) * f->linesize[1];
        std::uint8_t* v = f->data[2] + static_cast<std::ptrdiff_t>(y) * f->linesize[2];
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            u[x] = pairs[2 * x];
            v[x] = pairs[2 * x + 1];
        }
    }
    return {};
}

std::expected<H264Encoder, H264Error> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t fps,
                                                          std::uint32_t bitrate) {
    if (!encoder_size_ok(width, height, fps)) {
        return std::unexpected(size_error());
    }
    route_libav_log();
    std::optional<H264Error> last;
    for (const AVCodec* codec : encoder_candidates()) {
        auto impl = Impl::open(codec, width, height, fps, bitrate);
        if (impl) {
            return H264Encoder(std::move(*impl));
        }
        last = std::move(impl.error());
    }
    return std::unexpected(last.value_or(H264Error{H264ErrorKind::NoTransform, {}}));
}

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

std::expected<std::vector<EncodedPacket>, H264Error> H264Encoder::encode(
    std::span<const std::uint8_t> bgra, bool force_keyframe) {
    Impl& e = *impl_;
    if (bgra.size() != static_cast<std::size_t>(e.width) * e.height * 4) {
        return std::unexpected(size_error());
    }
    bgra_to_nv12(bgra, e.width, e.height, e.nv12);
    if (auto filled = e.fill_frame(); !filled) {
        return std::unexpected(std::move(filled.error()));
    }
    AVFrame* f = e.frame.get();
    f->pts = static_cast<std::int64_t>(e.frames_submitted++);
    f->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (int rc = avcodec_send_frame(e.context.get(), f); rc < 0) {
        return std::unexpected(call_failed("avcodec_send_frame", rc));
    }
    std::vector<EncodedPacket> packets;
    AVPacket* p = e.packet.get();
    for (;;) {
        int rc = avcodec_receive_packet(e.context.get(), p);
        if (rc == AVERROR(EAGAIN)) {
            return packets;
        }
        if (rc < 0) {
            return std::unexpected(call_failed("avcodec_receive_packet", rc));
        }
        packets.push_back(EncodedPacket{(p->flags & AV_PKT_FLAG_KEY) != 0,
                                        std::vector<std::uint8_t>(p->data, p->data + p->size)});
        av_packet_unref(p);
    }
}

void H264Encoder::set_bitrate(std::uint32_t bitrate) {
    // libx264 compares these with its running settings before every frame and reconfigures
    // when they differ; encoders that cannot change keep their first rate.
    apply_bitrate(impl_->context.get(), bitrate);
}

std::uint32_t H264Encoder::width() const {
    return impl_->width;
}
std::uint32_t H264Encoder::height() const {
    return impl_->height;
}
std::string H264Encoder::implementation() const {
    return impl_->name;
}

class H264Decoder::Impl {
  public:
    CodecContextPtr context;
    FramePtr frame{av_frame_alloc()};
    PacketPtr packet{av_packet_alloc()};
    std::vector<std::uint8_t> nv12;  // the decoded picture rearranged as NV12, reused
    std::vector<std::uint8_t> rgba;  // reused
    // The picture size of the stream so far; a new size rearranges the buffers above.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set by refuse_oversized_pictures when the stream asked for a picture over the size limit;
    // its address is the context's `opaque`, so the Impl must not move (it lives on the heap).
    bool oversized = false;

    std::expected<void, H264Error> receive(std::vector<DecodedPicture>& pictures);
    std::expected<void, H264Error> convert(std::vector<DecodedPicture>& pictures);
};

namespace {

// The decoder's picture allocator: refuses a picture with a side over the viewer's limit before
// any of its memory is taken, and notes why, since libavcodec may report the failure only as a
// damaged stream or not at all.
int refuse_oversized_pictures(AVCodecContext* context, AVFrame* frame, int flags) {
    if (frame->width < 0 || frame->height < 0 ||
        !varnik_picture_size_ok(static_cast<std::uint32_t>(frame->width),
                                static_cast<std::uint32_t>(frame->height))) {
        *static_cast<bool*>(context->opaque) = true;
        return AVERROR(EINVAL);
    }
    return avcodec_default_get_buffer2(context, frame, flags);
}

}  // namespace

std::expected<H264Decoder, H264Error> H264Decoder::create() {
    route_libav_log();
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    if (codec == nullptr) {
        return std::unexpected(H264Error{H264ErrorKind::NoTransform, {}});
    }
    auto impl = std::make_unique<Impl>();
    impl->context.reset(avcodec_alloc_context3(codec));
    if (!impl->context || !impl->frame || !impl->packet) {
        return std::unexpected(failed("out of memory"));
    }
    AVCodecContext* c = impl->context.get();
    // A picture leaves the decoder with the packet that completes it: slice threads only (frame
    // threads hold pictures back), and no waiting for reordering our streams never use.
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = 0;
    // The size limit twice: the pixel count stops a huge parameter set before libavcodec sizes
    // its tables to it, the allocator stops a picture that is within the count but too wide or
    // too tall.
    c->max_pixels = std::int64_t{VARNIK_MAX_PICTURE_SIDE} * VARNIK_MAX_PICTURE_SIDE;
    c->opaque = &impl->oversized;
    c->get_buffer2 = &refuse_oversized_pictures;
    if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
        return std::unexpected(call_failed("avcodec_open2 h264", rc));
    }
    return H264Decoder(std::move(impl));
}

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

std::expected<std::vector<DecodedPicture>, H264Error> H264Decoder::decode(
    std::span<const std::uint8_t> access_unit) {
    std::vector<DecodedPicture> pictures;
    // An empty packet would tell the decoder that the stream ended.
    if (access_unit.empty()) {
        return pictures;
    }
    Impl& d = *impl_;
    AVPacket* p = d.packet.get();
    // Not reference-counted: libavcodec copies the bytes into a padded buffer of its own.
    p->data = const_cast<std::uint8_t*>(access_unit.data());
    p->size = static_cast<int>(access_unit.size());
    d.oversized = false;
    int rc = avcodec_send_packet(d.context.get(), p);
    av_packet_unref(p);
    std::expected<void, H264Error> received;
    if (rc >= 0) {
        received = d.receive(pictures);
    }
    // A refused picture shows as a damaged packet, or not at all; the size is the cause.
    if (d.oversized) {
        return std::unexpected(size_error());
    }
    if (rc < 0) {
        return std::unexpected(call_failed("avcodec_send_packet", rc));
    }
    if (!received) {
        return std::unexpected(std::move(received.error()));
    }
    return pictures;
}

std::expected<void, H264Error> H264Decoder::Impl::receive(std::vector<DecodedPicture>& pictures) {
    for (;;) {
        int rc = avcodec_receive_frame(context.get(), frame.get());
        if (rc == AVERROR(EAGAIN)) {
            return {};
        }
        if (rc < 0) {
            return std::unexpected(call_failed("avcodec_receive_frame", rc));
        }
        auto converted = convert(pictures);
        av_frame_unref(frame.get());
        if (!converted) {
            return converted;
        }
    }
}

std::expected<void, H264Error> H264Decoder::Impl::convert(std::vector<DecodedPicture>& pictures) {
    const AVFrame* f = frame.get();
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
        return std::unexpected(failed("decoded picture is not 8-bit 4:2:0"));
    }
    if (f->width <= 0 || f->height <= 0) {
        return std::unexpected(failed("decoded picture is smaller than expected"));
    }
    width = static_cast<std::uint32_t>(f->width);
    height = static_cast<std::uint32_t>(f->height);
    // Tight NV12 with both sides rounded up to even, so every 2×2 block has its chroma pair.
    const std::size_t stride = (width + 1) & ~1u;
    const std::size_t rows = (height + 1) & ~1u;
    const std::size_t chroma_rows = rows / 2;
    const std::size_t pairs = stride / 2;
    nv12.resize(stride * rows + stride * chroma_rows);
    for (std::size_t y = 0; y < height; ++y) {
        std::memcpy(nv12.data() + y * stride, f->data[0] + y * f->linesize[0], width);
    }
    std::uint8_t* chroma = nv12.data() + stride * rows;
    for (std::size_t y = 0; y < chroma_rows; ++y) {
        const std::uint8_t* u = f->data[1] + y * f->linesize[1];
        const std::uint8_t* v = f->data[2] + y * f->linesize[2];
        std::uint8_t* out = chroma + y * stride;
        for (std::size_t x = 0; x < pairs; ++x) {
            out[2 * x] = u[x];
            out[2 * x + 1] = v[x];
        }
    }
    nv12_to_rgba(nv12, width, height, stride, stride * rows, rgba);
    pictures.push_back(DecodedPicture{rgba, width, height});
    return {};
}

}  // namespace varnik::media
