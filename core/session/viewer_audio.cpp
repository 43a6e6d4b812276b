#include "session/viewer_audio.hpp"

#include <optional>
#include <utility>

#include "audio/audio.hpp"
#include "common/log.hpp"
#include "net/quic_stream.hpp"
#include "session/screen_records.hpp"

namespace varnik::session {
namespace {

class ViewerAudio final : public Feature {
  public:
    ViewerAudio(SessionCore& core, bool enabled) : core_(core), enabled_(enabled) {}

    asio::awaitable<std::expected<void, SessionError>> start() override {
        receiver_.start(core_.strand(), receive(*core_.network().connection()));
        co_return std::expected<void, SessionError>{};
    }

    asio::awaitable<Claimed> on_command(SessionCommand& command) override {
        auto* audio = std::get_if<command::SetAudio>(&command);
        if (audio == nullptr) {
            co_return false;
        }
        enabled_ = audio->enabled;
        co_return true;
    }

    // Ends the reading and the playback thread before the session releases the connection.
    asio::awaitable<void> stop() override { co_await receiver_.stop(); }

  private:
    // One stream at a time: the host ends a share's stream before it opens the next one.
    asio::awaitable<void> receive(net::QuicConnection connection) {
        for (;;) {
            auto accepted = co_await accept_audio_stream(connection);
            if (!accepted) {
                co_return;  // the connection has ended
            }
            net::BidiStream stream = std::move(*accepted);
            if (!enabled_ || playback_gone_) {
                continue;  // dropping the stream refuses it: the host's relay ends
            }
            co_await play(stream);
        }
    }

    // Plays the records of `stream` until it ends or playback has gone away.
    asio::awaitable<void> play(net::BidiStream& stream) {
        // Opened at the first packet; the device follows that packet's format.
        std::optional<audio::AudioPlayback> playback;
        for (;;) {
            auto record = co_await net::read_frame(stream.recv, audio_record_limit);
            if (!record) {
                co_return;
            }
            if (!enabled_) {
                playback.reset();
                continue;
            }
            auto packet = audio::decode_audio_packet(*record);
            if (!packet) {
                spdlog::debug("audio record skipped error=\"{}\"", audio::to_text(packet.error()));
                continue;
            }
            if (!playback) {
                playback.emplace(audio::start_audio_playback());
            }
            if (!playback->send(std::move(*packet))) {
                // The device could not be opened or failed (already logged); later streams are
                // refused.
                playback_gone_ = true;
                co_return;
            }
        }
    }

    SessionCore& core_;
    bool enabled_;
    bool playback_gone_ = false;
    SideTask receiver_;
};

}  // namespace

std::unique_ptr<Feature> make_viewer_audio(SessionCore& core, bool enabled) {
    return std::make_unique<ViewerAudio>(core, enabled);
}

}  // namespace varnik::session
