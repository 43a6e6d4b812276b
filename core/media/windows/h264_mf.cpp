// H.264 back-end for Windows: Media Foundation transforms driven synchronously from the calling
// thread, in low-latency mode, with memory buffers only (no GPU surfaces). The encoder is the
// first hardware transform that accepts our settings, else the first software one; asynchronous
// (hardware) transforms are unlocked and pumped through their event queue. The decoder is the
// system's H.264 decoder transform.

#include <windows.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/h264.hpp"
#include "media/pixel.hpp"
#include "varnik/picture_limits.h"

namespace varnik::media {
namespace {

using Microsoft::WRL::ComPtr;

// Attribute and property keys, spelled out so that the back-end needs no GUID import library
// beyond mfplat/mfuuid.
constexpr GUID k_transform_async = {
    0xf81a699a, 0x649a, 0x497d, {0x8c, 0x73, 0x29, 0xf8, 0xfe, 0xd6, 0xad, 0x7a}};
// Written as 1 on a transform whose k_transform_async attribute reads 1. Until that is done, such
// a transform refuses streaming calls, so open() sets it before configuring anything else.
constexpr GUID k_transform_async_unlock = {
    0xe5666d6b, 0x3422, 0x4eb6, {0xa4, 0x21, 0xda, 0x7d, 0xb1, 0xf8, 0xe2, 0x07}};
// Used in two ways under the same key: as a UINT32 attribute of the transform and as a boolean
// property through ICodecAPI. Both are tried because a transform may honour just one of them.
constexpr GUID k_low_latency = {
    0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
// This key and the next four, up to k_force_key_frame, are ICodecAPI properties. The four after
// those are attributes of media types, and k_clean_point is read from encoded samples.
constexpr GUID k_rate_control_mode = {
    0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
constexpr GUID k_mean_bitrate = {
    0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
constexpr GUID k_b_picture_count = {
    0x8d390aac, 0xdc5c, 0x4200, {0xb5, 0x7f, 0x81, 0x4d, 0x04, 0xba, 0xba, 0xb2}};
constexpr GUID k_gop_size = {
    0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
constexpr GUID k_force_key_frame = {
    0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};
constexpr GUID k_avg_bitrate = {
    0x20332624, 0xfb0d, 0x4d9e, {0xbd, 0x0d, 0xcb, 0xf6, 0x78, 0x6c, 0x10, 0x2e}};
constexpr GUID k_mpeg2_profile = {
    0xad76a80b, 0x2d5c, 0x4e0b, {0xb3, 0x75, 0x64, 0xe5, 0x20, 0x13, 0x70, 0x36}};
constexpr GUID k_default_stride = {
    0x644b4e48, 0x1e02, 0x4516, {0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4, 0x9a, 0xc6}};
constexpr GUID k_minimum_display_aperture = {
    0xd7388766, 0x18fe, 0x48c6, {0xa1, 0x77, 0xee, 0x89, 0x48, 0x67, 0xc8, 0xc4}};
constexpr GUID k_clean_point = {
    0x9cdf01d8, 0xa0f0, 0x43ba, {0xb0, 0x77, 0xea, 0xa0, 0x6c, 0xbd, 0x72, 0x8a}};
constexpr GUID k_codec_api = {
    0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
constexpr GUID k_msh264_decoder = {
    0x62ce7e72, 0x4c71, 0x4d20, {0xb1, 0x5d, 0x45, 0x28, 0x31, 0xa8, 0x7d, 0x9d}};

constexpr UINT32 k_profile_main = 77;
// Lower bound for the buffers we allocate when a transform does not supply its own samples. It
// applies to the encoder and, once a format is negotiated, to the decoder too.
constexpr DWORD k_min_output_buffer = 1'048'576;
// Size in force from the decoder's construction until negotiate() first succeeds and replaces it
// with what the transform reports.
constexpr DWORD k_initial_decoder_buffer = 4u * 1024 * 1024;
constexpr LONGLONG k_decoder_duration = 333'333;  // 1/30 s in 100-ns units
// Applied twice per frame, once waiting for the input request and once for the packet, so one
// encode() call on an asynchronous transform can block for about half a second.
constexpr auto k_async_deadline = std::chrono::milliseconds(250);
constexpr MediaEventType k_need_input = 601;   // METransformNeedInput
constexpr MediaEventType k_have_output = 602;  // METransformHaveOutput

// Builds "call: system text (0xCODE)". With E_FAIL from SetInputType on an English system this
// gives "SetInputType: Unspecified error (0x80004005)". When the system has no text for the code,
// the middle part is dropped and the call name and number remain.
H264Error hr_failed(const char* call, HRESULT hr) {
    std::string text = call;
    char* message = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<char*>(&message), 0, nullptr);
    if (length != 0 && message != nullptr) {
        std::string system(message, length);
        // System messages end in a full stop and a line break, which would otherwise land in the
        // middle of the text, just before the code in brackets.
        while (!system.empty() && (system.back() == '\n' || system.back() == '\r' ||
                                   system.back() == ' ' || system.back() == '.')) {
            system.pop_back();
        }
        text += ": " + system;
    }
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, so it has to go back
    // through LocalFree once it has been copied into the string.
    if (message != nullptr) {
        ::LocalFree(message);
    }
    // "0x", eight digits and the terminator take 11 bytes, so the text fits. The cast matches %lX,
    // since HRESULT is a signed long.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return H264Error{H264ErrorKind::MediaFoundation, text + " (" + code + ")"};
}

// For failures detected by this code itself, where there is no HRESULT to format.
H264Error literal(const char* text) {
    return H264Error{H264ErrorKind::MediaFoundation, text};
}

// Media Foundation is started once per process; every later attempt gets the first outcome.
std::expected<void, H264Error> start_media_foundation() {
    static std::once_flag once;
    static std::optional<H264Error> outcome;
    // call_once also makes concurrent first callers wait until outcome is written, so reading it
    // afterwards without a lock is sound. An empty outcome means that startup succeeded.
    std::call_once(once, [] {
        const HRESULT hr = ::MFStartup(0x20070, MFSTARTUP_FULL);
        if (FAILED(hr)) {
            outcome = hr_failed("MFStartup", hr);
        }
    });
    if (outcome) {
        return std::unexpected(*outcome);
    }
    // This thread joins the multithreaded apartment (again: a second join is harmless).
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return {};
}

// The variant type must match what the property expects, which is why there is one setter for
// unsigned values and another for booleans. Integers need no VariantClear.
void set_codec_u32(ICodecAPI* api, const GUID& key, ULONG value) {
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    api->SetValue(&key, &v);  // optional settings: failures ignored
}

void set_codec_bool(ICodecAPI* api, const GUID& key, bool value) {
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_BOOL;
    // A VARIANT boolean is true as VARIANT_TRUE, which is -1, so a plain C++ true converted to 1
    // would not be the same value.
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    api->SetValue(&key, &v);
}

// Returns null when the transform lacks the interface. Callers then go on without the optional
// settings, and forced key frames and later bitrate changes have no effect.
ComPtr<ICodecAPI> codec_api_of(IMFTransform* transform) {
    ComPtr<ICodecAPI> api;
    if (FAILED(
            transform->QueryInterface(k_codec_api, reinterpret_cast<void**>(api.GetAddressOf())))) {
        return nullptr;
    }
    return api;
}

// The output stream's sample policy and buffer size (at least `minimum`).
struct OutputInfo {
    bool provides_samples = false;
    DWORD buffer_size = 0;
};

// Has to be asked again whenever the output type changes, because the reported size depends on it.
// A transform reporting 0 or 300,000 bytes with a minimum of 1,048,576 gets 1,048,576; one
// reporting 3,133,440 keeps that.
std::expected<OutputInfo, H264Error> output_info(IMFTransform* transform, DWORD minimum) {
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT hr = transform->GetOutputStreamInfo(0, &info); FAILED(hr)) {
        return std::unexpected(hr_failed("GetOutputStreamInfo", hr));
    }
    OutputInfo out;
    // A transform that merely can provide samples is treated like one that insists on it:
    // process_output() then passes no sample and lets the transform allocate.
    out.provides_samples = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                                            MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    out.buffer_size = info.cbSize > minimum ? info.cbSize : minimum;
    return out;
}

// A sample holding one memory buffer with a copy of `bytes`.
std::expected<ComPtr<IMFSample>, H264Error> sample_of(std::span<const std::uint8_t> bytes) {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = ::MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), &buffer);
        FAILED(hr)) {
        return std::unexpected(hr_failed("MFCreateMemoryBuffer", hr));
    }
    BYTE* data = nullptr;
    if (HRESULT hr = buffer->Lock(&data, nullptr, nullptr); FAILED(hr)) {
        return std::unexpected(hr_failed("IMFMediaBuffer::Lock", hr));
    }
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->Unlock();
    // A new memory buffer has a current length of zero whatever its capacity, so without this the
    // transform would see an empty sample.
    buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
    ComPtr<IMFSample> sample;
    if (HRESULT hr = ::MFCreateSample(&sample); FAILED(hr)) {
        return std::unexpected(hr_failed("MFCreateSample", hr));
    }
    if (HRESULT hr = sample->AddBuffer(buffer.Get()); FAILED(hr)) {
        return std::unexpected(hr_failed("IMFSample::AddBuffer", hr));
    }
    // The sample holds its own reference to the buffer, so the local pointer may go out of scope
    // here.
    return sample;
}

// Unlike sample_of(), this leaves the current length at zero: the transform writes the data and
// sets the length during ProcessOutput.
std::expected<ComPtr<IMFSample>, H264Error> empty_sample(DWORD size) {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = ::MFCreateMemoryBuffer(size, &buffer); FAILED(hr)) {
        return std::unexpected(hr_failed("MFCreateMemoryBuffer", hr));
    }
    ComPtr<IMFSample> sample;
    if (HRESULT hr = ::MFCreateSample(&sample); FAILED(hr)) {
        return std::unexpected(hr_failed("MFCreateSample", hr));
    }
    if (HRESULT hr = sample->AddBuffer(buffer.Get()); FAILED(hr)) {
        return std::unexpected(hr_failed("IMFSample::AddBuffer", hr));
    }
    return sample;
}

// The bytes of a sample, made contiguous.
std::expected<void, H264Error> copy_bytes(IMFSample* sample, std::vector<std::uint8_t>& out) {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = sample->ConvertToContiguousBuffer(&buffer); FAILED(hr)) {
        return std::unexpected(hr_failed("ConvertToContiguousBuffer", hr));
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) {
        return std::unexpected(hr_failed("IMFMediaBuffer::Lock", hr));
    }
    // Replaces the previous contents but keeps the vector's capacity, so a caller passing the same
    // vector for each frame avoids most reallocations. The copy must be made before Unlock, after
    // which data is no longer valid.
    out.assign(data, data + length);
    buffer->Unlock();
    return {};
}

// Runs one ProcessOutput on stream 0. An empty result means the transform needs more input.
struct OutputStep {
    // Carries the raw ProcessOutput result, failures included. Callers must test it themselves,
    // since "need more input" and "stream change" arrive as failure codes yet are normal steps;
    // the expected's error side covers just the sample allocation.
    HRESULT hr = S_OK;
    ComPtr<IMFSample> sample;
};

std::expected<OutputStep, H264Error> process_output(IMFTransform* transform,
                                                    const OutputInfo& info) {
    MFT_OUTPUT_DATA_BUFFER output{};
    output.dwStreamID = 0;
    // Keeps our reference for the duration of the call; output.pSample is a bare pointer and does
    // not own anything in this case.
    ComPtr<IMFSample> given;
    if (!info.provides_samples) {
        auto sample = empty_sample(info.buffer_size);
        if (!sample) {
            return std::unexpected(sample.error());
        }
        given = *sample;
        output.pSample = given.Get();
    }
    DWORD status = 0;
    OutputStep step;
    step.hr = transform->ProcessOutput(0, 1, &output, &status);
    // Any event collection the transform hands back belongs to the caller and would leak if it
    // were not released here, whether or not the call succeeded.
    if (output.pEvents != nullptr) {
        output.pEvents->Release();
    }
    if (info.provides_samples) {
        // The transform's own sample arrives with a reference that is now ours.
        step.sample.Attach(output.pSample);
    } else if (SUCCEEDED(step.hr)) {
        // Our own sample is passed on only after success; on a failure code it holds no picture or
        // packet and is simply released.
        step.sample = given;
    }
    return step;
}

// Describes progressive video with square pixels. The encoder uses it for both of its sides, so
// that size and frame rate agree between the NV12 input and the H.264 output.
std::expected<ComPtr<IMFMediaType>, H264Error> video_type(const GUID& subtype, UINT32 width,
                                                          UINT32 height, UINT32 fps) {
    ComPtr<IMFMediaType> type;
    if (HRESULT hr = ::MFCreateMediaType(&type); FAILED(hr)) {
        return std::unexpected(hr_failed("MFCreateMediaType", hr));
    }
    // Each setter runs only if the ones before it succeeded, so hr ends up holding the first
    // failure. All of them are reported under the one name "IMFMediaType::Set".
    HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr))
        hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, width, height);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, fps, 1);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr))
        hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (FAILED(hr)) {
        return std::unexpected(hr_failed("IMFMediaType::Set", hr));
    }
    return type;
}

}  // namespace

// State of one open encoder. A null events pointer selects the synchronous path in encode(), a set
// one the event-driven path. Nothing here is locked, so calls on one encoder must not overlap.
class H264Encoder::Impl {
  public:
    // Scratch buffer for the converted frame, kept between calls so that its memory can be reused.
    std::vector<std::uint8_t> nv12;
    ComPtr<IMFTransform> transform;
    ComPtr<ICodecAPI> codec_api;
    ComPtr<IMFMediaEventGenerator> events;  // asynchronous transforms only
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Source of the sample times; it counts frames handed to encode() that got as far as becoming
    // a sample, not packets produced.
    std::uint64_t frames_submitted = 0;
    OutputInfo output;
    std::uint32_t fps = 0;
    // Input requests received from an asynchronous transform and not yet used. pump() adds one per
    // request event and encode() takes one off per accepted frame, so a request that arrives early
    // is kept for the next call.
    std::uint32_t pending_input = 0;
    bool hardware = false;

    static std::expected<std::unique_ptr<Impl>, H264Error> open(IMFActivate* activate,
                                                                bool hardware, std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t fps,
                                                                std::uint32_t bitrate);
    std::expected<void, H264Error> collect(std::vector<EncodedPacket>& packets);
    std::expected<void, H264Error> pump(std::vector<EncodedPacket>& packets);
};

std::expected<std::unique_ptr<H264Encoder::Impl>, H264Error> H264Encoder::Impl::open(
    IMFActivate* activate, bool hardware, std::uint32_t width, std::uint32_t height,
    std::uint32_t fps, std::uint32_t bitrate) {
    // Owns everything acquired below, so each early return releases the transform and its
    // interfaces before create() moves on to the next candidate.
    auto e = std::make_unique<Impl>();
    e->width = width;
    e->height = height;
    e->fps = fps;
    e->hardware = hardware;
    if (HRESULT hr = activate->ActivateObject(
            __uuidof(IMFTransform), reinterpret_cast<void**>(e->transform.GetAddressOf()));
        FAILED(hr)) {
        return std::unexpected(hr_failed("IMFActivate::ActivateObject", hr));
    }
    IMFTransform* t = e->transform.Get();
    ComPtr<IMFAttributes> attributes;
    if (SUCCEEDED(t->GetAttributes(&attributes)) && attributes) {
        UINT32 async = 0;
        // Only a transform that declares itself asynchronous is unlocked and given an event queue;
        // for the others events stays null.
        if (SUCCEEDED(attributes->GetUINT32(k_transform_async, &async)) && async == 1) {
            if (HRESULT hr = attributes->SetUINT32(k_transform_async_unlock, 1); FAILED(hr)) {
                return std::unexpected(hr_failed("MF_TRANSFORM_ASYNC_UNLOCK", hr));
            }
            if (FAILED(t->QueryInterface(__uuidof(IMFMediaEventGenerator),
                                         reinterpret_cast<void**>(e->events.GetAddressOf())))) {
                e->events.Reset();  // driven as a synchronous transform
            }
        }
        attributes->SetUINT32(k_low_latency, 1);
    }
    e->codec_api = codec_api_of(t);
    // These go in before the media types are set, since an encoder may fix some of them once its
    // types are known.
    if (ICodecAPI* api = e->codec_api.Get()) {
        set_codec_bool(api, k_low_latency, true);
        set_codec_u32(api, k_rate_control_mode, 0);  // constant bit rate
        set_codec_u32(api, k_mean_bitrate, bitrate);
        set_codec_u32(api, k_b_picture_count, 0);
        // The group length is counted in frames, so 2 * fps asks for a key frame about every two
        // seconds: 60 frames at 30 fps.
        set_codec_u32(api, k_gop_size, 2 * fps);
    }
    auto output_type = video_type(MFVideoFormat_H264, width, height, fps);
    if (!output_type) {
        return std::unexpected(output_type.error());
    }
    if (HRESULT hr = (*output_type)->SetUINT32(k_avg_bitrate, bitrate); FAILED(hr)) {
        return std::unexpected(hr_failed("MF_MT_AVG_BITRATE", hr));
    }
    (*output_type)->SetUINT32(k_mpeg2_profile, k_profile_main);
    // The output type goes first: Media Foundation's H.264 encoder does not accept an input type
    // until its output type is set.
    if (HRESULT hr = t->SetOutputType(0, output_type->Get(), 0); FAILED(hr)) {
        return std::unexpected(hr_failed("SetOutputType", hr));
    }
    auto input_type = video_type(MFVideoFormat_NV12, width, height, fps);
    if (!input_type) {
        return std::unexpected(input_type.error());
    }
    if (HRESULT hr = t->SetInputType(0, input_type->Get(), 0); FAILED(hr)) {
        return std::unexpected(hr_failed("SetInputType", hr));
    }
    // Asked after both types are set, because the size it reports depends on them.
    auto info = output_info(t, k_min_output_buffer);
    if (!info) {
        return std::unexpected(info.error());
    }
    e->output = *info;
    t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    // An asynchronous transform starts sending input requests only after this message. They wait
    // in its event queue until encode() first calls pump().
    t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    return e;
}

std::expected<H264Encoder, H264Error> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t fps,
                                                          std::uint32_t bitrate) {
    // Checked before anything is started, so a rejected size or rate has no side effects.
    if (!encoder_size_ok(width, height, fps)) {
        return std::unexpected(H264Error{H264ErrorKind::FrameSize, {}});
    }
    if (auto started = start_media_foundation(); !started) {
        return std::unexpected(started.error());
    }
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    std::optional<H264Error> last;
    // The software pass is reached only when the hardware pass yields no encoder that opens. The
    // flag value also decides what implementation() later reports.
    for (const UINT32 flags : {UINT32{0x64}, UINT32{0x61}}) {  // hardware pass, then software
        IMFActivate** activates = nullptr;
        UINT32 count = 0;
        if (FAILED(::MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output, &activates,
                               &count))) {
            continue;
        }
        std::optional<std::unique_ptr<Impl>> chosen;
        // Runs to the end even after a choice is made, because each activation object in the array
        // carries a reference that must be released before the array itself is freed.
        for (UINT32 i = 0; i < count; ++i) {
            if (!chosen) {
                auto impl = Impl::open(activates[i], flags == 0x64, width, height, fps, bitrate);
                if (impl) {
                    chosen = std::move(*impl);
                } else {
                    last = impl.error();
                    // Tells the activation object to let go of the transform it created. The
                    // chosen one is not shut down, since its transform stays in use.
                    activates[i]->ShutdownObject();
                }
            }
            activates[i]->Release();
        }
        ::CoTaskMemFree(activates);
        if (chosen) {
            return H264Encoder(std::move(*chosen));
        }
    }
    // Reports the most recent open() failure, so a software error replaces an earlier hardware
    // one. NoTransform is returned when neither pass had a candidate to try.
    return std::unexpected(last.value_or(H264Error{H264ErrorKind::NoTransform, {}}));
}

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
// Defined here, after Impl is complete, because destroying a unique_ptr needs the full type.
H264Encoder::~H264Encoder() = default;

// One ProcessOutput; a produced sample becomes a packet. Returns whether the transform asked
// for more input.
static std::expected<bool, H264Error> output_one(IMFTransform* transform, const OutputInfo& info,
                                                 std::vector<EncodedPacket>& packets) {
    auto step = process_output(transform, info);
    if (!step) {
        return std::unexpected(step.error());
    }
    // Has to come before the FAILED test, since this code is itself a failure HRESULT.
    if (step->hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
        return true;
    }
    if (FAILED(step->hr)) {
        return std::unexpected(hr_failed("IMFTransform::ProcessOutput", step->hr));
    }
    if (step->sample) {
        EncodedPacket packet;
        UINT32 clean = 0;
        // A sample without the attribute counts as an ordinary frame, not as an error.
        packet.keyframe = SUCCEEDED(step->sample->GetUINT32(k_clean_point, &clean)) && clean == 1;
        if (auto copied = copy_bytes(step->sample.Get(), packet.data); !copied) {
            return std::unexpected(copied.error());
        }
        packets.push_back(std::move(packet));
    }
    // Also returned when the call succeeded without a sample, in which case collect() just asks
    // again.
    return false;
}

// Drains a synchronous transform until it wants input, so the next ProcessInput will not be
// refused for pending output. Not for asynchronous transforms, which allow ProcessOutput only in
// answer to an event.
std::expected<void, H264Error> H264Encoder::Impl::collect(std::vector<EncodedPacket>& packets) {
    for (;;) {
        auto more = output_one(transform.Get(), output, packets);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (*more) {
            return {};
        }
    }
}

// Handles the events queued at this moment and returns without waiting; the waiting is done by
// encode(). Events of other types are taken off the queue and ignored.
std::expected<void, H264Error> H264Encoder::Impl::pump(std::vector<EncodedPacket>& packets) {
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        const HRESULT hr = events->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        if (hr == MF_E_NO_EVENTS_AVAILABLE) {
            return {};
        }
        if (FAILED(hr)) {
            return std::unexpected(hr_failed("IMFMediaEventGenerator::GetEvent", hr));
        }
        MediaEventType type = 0;
        event->GetType(&type);
        if (type == k_need_input) {
            ++pending_input;
        } else if (type == k_have_output) {
            // Exactly one ProcessOutput per output event, as the asynchronous model requires. The
            // "needs input" flag is not used here, because requests are counted from their own
            // events.
            if (auto out = output_one(transform.Get(), output, packets); !out) {
                return std::unexpected(out.error());
            }
        }
    }
}

std::expected<std::vector<EncodedPacket>, H264Error> H264Encoder::encode(
    std::span<const std::uint8_t> bgra, bool force_keyframe) {
    Impl& e = *impl_;
    // Expects tightly packed rows of 4 bytes per pixel: 1280x720 must be exactly 3,686,400 bytes.
    // The cast comes first so that the product is computed in size_t, not in 32 bits.
    if (bgra.size() != static_cast<std::size_t>(e.width) * e.height * 4) {
        return std::unexpected(H264Error{H264ErrorKind::FrameSize, {}});
    }
    // Must precede ProcessInput, as the property applies to the next frame submitted. Without
    // ICodecAPI the request is dropped silently.
    if (force_keyframe && e.codec_api) {
        set_codec_u32(e.codec_api.Get(), k_force_key_frame, 1);
    }
    bgra_to_nv12(bgra, e.width, e.height, e.nv12);
    auto sample = sample_of(e.nv12);
    if (!sample) {
        return std::unexpected(sample.error());
    }
    // In 100-ns units, rounded down, so fps must not be zero. At 30 fps it is 333,333, which puts
    // the fourth frame at 999,999.
    const LONGLONG duration = 10'000'000 / e.fps;
    (*sample)->SetSampleTime(static_cast<LONGLONG>(e.frames_submitted) * duration);
    (*sample)->SetSampleDuration(duration);
    ++e.frames_submitted;

    std::vector<EncodedPacket> packets;
    IMFTransform* t = e.transform.Get();
    if (!e.events) {
        if (HRESULT hr = t->ProcessInput(0, sample->Get(), 0); FAILED(hr)) {
            return std::unexpected(hr_failed("IMFTransform::ProcessInput", hr));
        }
        // An empty result is not an error: the encoder may have kept the frame without giving a
        // packet yet.
        if (auto collected = e.collect(packets); !collected) {
            return std::unexpected(collected.error());
        }
        return packets;
    }
    // Asynchronous: wait (by 1 ms polls, at most 250 ms) for the transform to ask for input,
    // give it the frame, then wait as long again for its first packet.
    using Clock = std::chrono::steady_clock;
    const auto input_deadline = Clock::now() + k_async_deadline;
    for (;;) {
        // Tested before the deadline and before pumping, so a request left from an earlier call is
        // used at once, and one picked up by the last pump still counts even if time has just run
        // out.
        if (e.pending_input > 0) {
            if (HRESULT hr = t->ProcessInput(0, sample->Get(), 0); FAILED(hr)) {
                return std::unexpected(hr_failed("IMFTransform::ProcessInput", hr));
            }
            --e.pending_input;
            const auto output_deadline = Clock::now() + k_async_deadline;
            for (;;) {
                if (auto pumped = e.pump(packets); !pumped) {
                    return std::unexpected(pumped.error());
                }
                // Running out of time here is no failure: the empty list is returned, and the late
                // packet is picked up by a later call's pump(). For the same reason, the packets
                // returned may belong to an earlier frame.
                if (!packets.empty() || Clock::now() >= output_deadline) {
                    return packets;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (Clock::now() >= input_deadline) {
            return std::unexpected(literal("encoder did not ask for input"));
        }
        if (auto pumped = e.pump(packets); !pumped) {
            return std::unexpected(pumped.error());
        }
        // Skips the pause when the pump has just brought a request, so the frame goes in without
        // delay.
        if (e.pending_input == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Changes the live encoder through its property alone; the media type keeps the bitrate given to
// create().
void H264Encoder::set_bitrate(std::uint32_t bitrate) {
    if (impl_->codec_api) {
        set_codec_u32(impl_->codec_api.Get(), k_mean_bitrate, bitrate);
    }
}

std::uint32_t H264Encoder::width() const {
    return impl_->width;
}
std::uint32_t H264Encoder::height() const {
    return impl_->height;
}
std::string H264Encoder::implementation() const {
    return impl_->hardware ? "media foundation (hardware)" : "media foundation (software)";
}

// State of one decoder. The geometry fields and output are written by negotiate() and read by
// decode() for each picture, so they describe the format currently set on the transform.
class H264Decoder::Impl {
  public:
    ComPtr<IMFTransform> transform;
    bool format_known = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Bytes per row in the decoded buffer and, with coded_height, the real layout in memory. width
    // and height are the visible size and may be smaller.
    std::uint32_t stride = 0;
    std::uint32_t coded_height = 0;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> picture;  // one decoded NV12 sample, reused
    std::vector<std::uint8_t> rgba;
    OutputInfo output{false, k_initial_decoder_buffer};
    // Artificial clock advanced by one k_decoder_duration per access unit; it gives the samples
    // increasing times and says nothing about when frames were captured.
    LONGLONG timestamp = 0;

    std::expected<void, H264Error> negotiate();
};

// Chooses the first NV12 format offered, sets it and records its geometry. decode() calls it again
// on each stream change, for example when the picture size changes in mid-stream.
std::expected<void, H264Error> H264Decoder::Impl::negotiate() {
    IMFTransform* t = transform.Get();
    ComPtr<IMFMediaType> type;
    for (DWORD i = 0;; ++i) {
        type.Reset();
        // The list has no count: the transform reports its end as an error, so this is also the
        // exit when NV12 is not offered at all.
        if (HRESULT hr = t->GetOutputAvailableType(0, i, &type); FAILED(hr)) {
            return std::unexpected(hr_failed("GetOutputAvailableType", hr));
        }
        GUID subtype{};
        if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) {
            break;
        }
    }
    if (HRESULT hr = t->SetOutputType(0, type.Get(), 0); FAILED(hr)) {
        return std::unexpected(hr_failed("SetOutputType", hr));
    }
    UINT32 coded_width = 0;
    UINT32 coded_rows = 0;
    if (FAILED(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &coded_width, &coded_rows))) {
        coded_width = coded_rows = 0;
    }
    // The viewer's size rule; before the first parameter sets the size is still unknown (0).
    if ((coded_width != 0 || coded_rows != 0) && !varnik_picture_size_ok(coded_width, coded_rows)) {
        return std::unexpected(H264Error{H264ErrorKind::FrameSize, {}});
    }
    UINT32 raw_stride = 0;
    // Without a stride attribute, rows are taken to be packed, which for NV12 means one byte per
    // pixel of coded width.
    std::uint32_t s = coded_width;
    if (SUCCEEDED(type->GetUINT32(k_default_stride, &raw_stride))) {
        const auto signed_stride = static_cast<INT32>(raw_stride);
        // The stride is stored unsigned but may be negative: 0xFFFFF880 reads as -1920 and gives
        // 1920. Widening to 64 bits before negating keeps the most negative INT32 from
        // overflowing.
        const auto magnitude = static_cast<std::uint32_t>(
            signed_stride < 0 ? -static_cast<INT64>(signed_stride) : signed_stride);
        s = magnitude > coded_width ? magnitude : coded_width;
    }
    // The coded size is padded to whole 16-pixel macroblocks, so 1080-line video is typically
    // decoded as 1088 rows. The aperture gives the size to show; without a usable one, the full
    // coded size is shown.
    MFVideoArea area{};
    UINT32 blob_size = 0;
    if (SUCCEEDED(type->GetBlob(k_minimum_display_aperture, reinterpret_cast<UINT8*>(&area),
                                sizeof area, &blob_size)) &&
        area.Area.cx >= 1 && area.Area.cy >= 1) {
        width = static_cast<std::uint32_t>(area.Area.cx);
        height = static_cast<std::uint32_t>(area.Area.cy);
    } else {
        width = coded_width;
        height = coded_rows;
    }
    stride = s;
    coded_height = coded_rows;
    auto info = output_info(t, k_min_output_buffer);
    if (!info) {
        return std::unexpected(info.error());
    }
    output = *info;
    // From here on decode() delivers pictures instead of skipping them.
    format_known = true;
    return {};
}

std::expected<H264Decoder, H264Error> H264Decoder::create() {
    if (auto started = start_media_foundation(); !started) {
        return std::unexpected(started.error());
    }
    auto d = std::make_unique<Impl>();
    if (FAILED(::CoCreateInstance(k_msh264_decoder, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IMFTransform),
                                  reinterpret_cast<void**>(d->transform.GetAddressOf())))) {
        return std::unexpected(H264Error{H264ErrorKind::NoTransform, {}});
    }
    IMFTransform* t = d->transform.Get();
    ComPtr<IMFAttributes> attributes;
    if (SUCCEEDED(t->GetAttributes(&attributes)) && attributes) {
        attributes->SetUINT32(k_low_latency, 1);
    }
    if (auto api = codec_api_of(t)) {
        set_codec_bool(api.Get(), k_low_latency, true);
    }
    // Carries no frame size, because the decoder learns it from the parameter sets in the stream.
    ComPtr<IMFMediaType> input;
    HRESULT hr = ::MFCreateMediaType(&input);
    if (SUCCEEDED(hr))
        hr = input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr))
        hr = input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    if (SUCCEEDED(hr))
        hr = t->SetInputType(0, input.Get(), 0);
    if (FAILED(hr)) {
        return std::unexpected(hr_failed("SetInputType", hr));
    }
    // Before the first parameter sets the decoder may not offer a format yet; it reports a
    // stream change once it does.
    (void)d->negotiate();
    // Sent even if no output format is set yet, since the decoder needs input before it can offer
    // the real one.
    t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    return H264Decoder(std::move(d));
}

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

// Feeds one access unit, then takes output until the decoder asks for more. The result may be
// empty, as when the decoder is still waiting for parameter sets, or hold several pictures.
std::expected<std::vector<DecodedPicture>, H264Error> H264Decoder::decode(
    std::span<const std::uint8_t> access_unit) {
    Impl& d = *impl_;
    d.input.assign(access_unit.begin(), access_unit.end());
    auto sample = sample_of(d.input);
    if (!sample) {
        return std::unexpected(sample.error());
    }
    (*sample)->SetSampleTime(d.timestamp);
    (*sample)->SetSampleDuration(k_decoder_duration);
    d.timestamp += k_decoder_duration;
    IMFTransform* t = d.transform.Get();
    if (HRESULT hr = t->ProcessInput(0, sample->Get(), 0); FAILED(hr)) {
        return std::unexpected(hr_failed("IMFTransform::ProcessInput", hr));
    }
    std::vector<DecodedPicture> pictures;
    for (;;) {
        auto step = process_output(t, d.output);
        if (!step) {
            return std::unexpected(step.error());
        }
        if (step->hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
            return pictures;
        }
        // No picture comes with this code. The new format must be set before ProcessOutput can go
        // on, so the loop renegotiates and asks again without feeding more input.
        if (step->hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            if (auto negotiated = d.negotiate(); !negotiated) {
                return std::unexpected(negotiated.error());
            }
            continue;
        }
        if (FAILED(step->hr)) {
            return std::unexpected(hr_failed("IMFTransform::ProcessOutput", step->hr));
        }
        if (!step->sample || !d.format_known) {
            continue;
        }
        if (auto copied = copy_bytes(step->sample.Get(), d.picture); !copied) {
            return std::unexpected(copied.error());
        }
        // Size of the luma plane and also the offset of the chroma that follows it, hence coded
        // rows and not visible ones. For a stride of 1920 and 1088 rows it is 2,088,960 bytes, and
        // the whole picture needs 3,133,440.
        const std::size_t plane = std::size_t{d.stride} * d.coded_height;
        if (d.picture.size() < plane * 3 / 2) {
            return std::unexpected(literal("decoded picture is smaller than expected"));
        }
        // The conversion is given the visible size and the stride separately, so padding columns
        // and rows do not reach the RGBA picture.
        nv12_to_rgba(d.picture, d.width, d.height, d.stride, plane, d.rgba);
        pictures.push_back(DecodedPicture{d.rgba, d.width, d.height});
    }
}

}  // namespace varnik::media
