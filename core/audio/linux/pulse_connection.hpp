#pragma once

// A connection to the PulseAudio server (or PipeWire's PulseAudio service): a threaded main loop
// of its own with one context, and one stream on it. libpulse runs the connection on the main
// loop's thread; every call from outside it holds the loop's lock (Lock), and waiting for the
// server is pa_threaded_mainloop_wait, woken by the state and data callbacks, never a poll.
//
// The server is the one libpulse finds itself (PULSE_SERVER, client.conf, the user's runtime
// folder); the library is never allowed to start one.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "audio/audio_error.hpp"

namespace varnik::audio::platform::pulse {

class Connection {
  public:
    // NoDevice when no server answers, DeviceOpen when the main loop cannot start.
    static std::expected<std::unique_ptr<Connection>, AudioError> open(const char* client_name);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Disconnects the stream and the context and stops the main loop's thread.
    ~Connection();

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Creates the stream (with state callback) that the connection owns from now on.
    pa_stream* new_stream(const char* name, const pa_sample_spec& sample_format);
    pa_stream* stream() const { return stream_; }

    // Waits, with the lock held, until the stream is ready: true, or false when it failed.
    bool wait_stream_ready();

    // The server's last error, for the log.
    std::string last_error() const;

    class Lock {
      public:
        explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

  private:
    Connection() = default;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool running_ = false;
};

// A state or data callback that only wakes the waiting thread; `userdata` is the main loop.
void wake_loop(void* loop);

}  // namespace varnik::audio::platform::pulse
