#include "session/audio_relay.hpp"

#include <utility>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "audio/audio.hpp"
#include "common/log.hpp"
#include "net/quic_stream.hpp"
#include "session/streams.hpp"

namespace varnik::session {
namespace {

// Rung by the capture thread after every packet and when capture ends; holds at most one ring,
// so try_send never blocks and no ring between the relay's check and its wait is lost. (The bool
// is only the payload a channel needs.)
using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

asio::awaitable<void> relay_audio(asio::any_io_executor strand, net::QuicConnection connection) {
    auto doorbell = std::make_shared<Doorbell>(strand, 1);
    // The capture failure is logged by the audio module itself ("audio capture could not
    // start"); the session goes on without sound.
    auto capture =
        audio::start_audio_capture([doorbell] { doorbell->try_send(asio::error_code{}, true); });
    if (!capture) {
        co_return;
    }
    auto opened = co_await open_audio_stream(connection);
    if (!opened) {
        spdlog::warn("audio stream could not be opened error=\"{}\"", opened.error().text());
        co_return;
    }
    // Only the sending half carries anything; dropping the receiving half would ask the viewer to
    // stop a half it never writes to, so it stays with the relay.
    net::BidiStream stream = std::move(*opened);

    for (;;) {
        while (auto packet = capture->try_receive()) {
            const auto record = audio::encode_audio_packet(*packet);
            auto written = co_await net::write_frame(stream.send, record);
            if (!written) {
                spdlog::debug("audio stream write failed error=\"{}\"", written.error().text());
                co_return;
            }
        }
        if (capture->ended()) {
            co_return;
        }
        asio::error_code rang;
        co_await doorbell->async_receive(asio::redirect_error(asio::use_awaitable, rang));
        if (rang) {
            co_return;  // aborted
        }
    }
}

}  // namespace

asio::awaitable<void> AudioRelay::stop() {
    co_await task_.stop();
}

std::unique_ptr<AudioRelay> start_audio_relay(asio::any_io_executor strand,
                                              net::QuicConnection connection) {
    std::unique_ptr<AudioRelay> relay(new AudioRelay());
    relay->task_.start(strand, relay_audio(strand, std::move(connection)));
    return relay;
}

}  // namespace varnik::session
