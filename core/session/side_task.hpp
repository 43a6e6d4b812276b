#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace varnik::session {

// A task that runs beside the session loop on the session's strand and is owned by it: the loop
// stops it (cancels it and waits for its end) before it releases what the task uses. All calls
// are made on the strand. The destructor does not cancel: when the run time itself shuts down,
// the task's frame may already be gone.
class SideTask {
  public:
    SideTask() = default;
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;
    ~SideTask() = default;

    void start(asio::any_io_executor strand, asio::awaitable<void> work) {
        state_ = std::make_shared<State>(strand);
        auto state = state_;
        asio::co_spawn(
            strand, std::move(work),
            asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                // Cancelled or finished: either way done.
                state->done.try_send(asio::error_code{}, true);
            }));
    }

    // Cancels the task and waits until it has ended. Cheap when it never started.
    asio::awaitable<void> stop() {
        if (!state_) {
            co_return;
        }
        auto state = std::move(state_);
        state->signal.emit(asio::cancellation_type::terminal);
        asio::error_code ignored;
        co_await state->done.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }

  private:
    struct State {
        explicit State(asio::any_io_executor executor) : done(executor, 1) {}
        asio::cancellation_signal signal;
        // Holds one value once the task has ended; a channel needs a payload beside the error.
        asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;
    };
    std::shared_ptr<State> state_;
};

}  // namespace varnik::session
