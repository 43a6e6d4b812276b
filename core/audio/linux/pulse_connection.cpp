/*
 * Brings up a libpulse main loop, context and stream in that order and takes them down in reverse.
 * Opening starts the loop's thread, then blocks under its lock until the context is ready or has
 * failed; the stream goes through the same wait once its caller has connected it. State callbacks
 * on the loop's thread do nothing but wake that wait, and the waiting thread reads the state again
 * itself. A half-built connection is cleaned up by the destructor, which copes with members that
 * are still null.
 */
#include "audio/linux/pulse_connection.hpp"

#include "common/log.hpp"

namespace varnik::audio::platform::pulse {

// The zero tells the signal not to wait for an acknowledgement; the woken thread goes on once this
// callback has returned and the loop gives up its lock.
void wake_loop(void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

namespace {

void context_changed(pa_context*, void* loop) {
    wake_loop(loop);
}
void stream_changed(pa_stream*, void* loop) {
    wake_loop(loop);
}

}  // namespace

std::expected<std::unique_ptr<Connection>, AudioError> Connection::open(const char* client_name) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
    if (c->context_ == nullptr) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    // Set before the thread starts and before connecting, so no state change can pass unseen and
    // leave the wait below asleep.
    pa_context_set_state_callback(c->context_, &context_changed, c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    // Tells the destructor that a thread exists, so that it takes the lock and disconnects only
    // then.
    c->running_ = true;

    // Declared after `c`, so an early return unlocks first and only then runs the destructor,
    // which locks again and joins the thread.
    Lock lock(*c);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        spdlog::debug("PulseAudio connection failed reason=\"{}\"", c->last_error());
        return std::unexpected(AudioError::NoDevice);
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(c->context_);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            spdlog::debug("PulseAudio connection failed reason=\"{}\"", c->last_error());
            return std::unexpected(AudioError::NoDevice);
        }
        // Releases the lock while asleep and holds it again on return. Since the state is read
        // under that lock before each wait, a change cannot slip in between the check and the
        // sleep.
        pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
}

Connection::~Connection() {
    if (running_) {
        Lock lock(*this);
        if (stream_ != nullptr) {
            // Callbacks are cleared before the disconnects, so the state changes these cause no
            // longer signal the loop.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                pa_stream_disconnect(stream_);
            }
        }
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
    }
    // Stopping joins the loop's thread; it must not hold the lock then.
    if (loop_ != nullptr) {
        pa_threaded_mainloop_stop(loop_);
    }
    // The references go after the thread has stopped and before the loop is freed, because stream
    // and context were built on that loop's API.
    if (stream_ != nullptr) {
        pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) {
        pa_threaded_mainloop_free(loop_);
    }
}

pa_stream* Connection::new_stream(const char* name, const pa_sample_spec& sample_format) {
    stream_ = pa_stream_new(context_, name, &sample_format, nullptr);
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, &stream_changed, loop_);
    }
    return stream_;
}

bool Connection::wait_stream_ready() {
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) {
            return true;
        }
        // A stream counts as good while it is being created or is ready, so a failed or terminated
        // one ends the wait instead of sleeping forever.
        if (!PA_STREAM_IS_GOOD(state)) {
            spdlog::debug("PulseAudio stream failed reason=\"{}\"", last_error());
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
}

std::string Connection::last_error() const {
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no context";
}

}  // namespace varnik::audio::platform::pulse
