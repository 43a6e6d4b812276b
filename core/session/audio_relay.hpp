#pragma once

// The host's sound while its screen is shared: the loopback capture of what the host plays, one
// audio record per captured packet on an audio stream of its own. One relay per share start; the
// capture thread hands packets to the relay through the capture's bounded queue and rings a
// doorbell that never blocks it.

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/quic_endpoint.hpp"
#include "session/side_task.hpp"

namespace varnik::session {

class AudioRelay {
  public:
    AudioRelay(const AudioRelay&) = delete;
    AudioRelay& operator=(const AudioRelay&) = delete;
    ~AudioRelay() = default;

    // Aborts the relay and waits for its end; the capture thread is joined on the way. Call on
    // the strand the relay was started on.
    asio::awaitable<void> stop();

  private:
    friend std::unique_ptr<AudioRelay> start_audio_relay(asio::any_io_executor strand,
                                                         net::QuicConnection connection);
    AudioRelay() = default;

    SideTask task_;
};

// Starts a relay on `strand`, the strand of `connection`'s endpoint. When the capture cannot
// start (no sound server, no device) the relay ends at once and the session goes on without
// sound; it also ends when the capture ends or a write fails. The handle stays until stop().
std::unique_ptr<AudioRelay> start_audio_relay(asio::any_io_executor strand,
                                              net::QuicConnection connection);

}  // namespace varnik::session
