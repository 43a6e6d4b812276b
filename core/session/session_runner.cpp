#include "session/session_runner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace varnik::session {
namespace {

// Delivers one event to the update pump, waiting for room; a pump that no longer listens has
// closed the channel, and the session carries on without it.
asio::awaitable<void> emit(EventChannel& events, SessionEvent event) {
    asio::error_code ignored;
    co_await events.async_send(asio::error_code{}, std::move(event),
                               asio::redirect_error(asio::use_awaitable, ignored));
}

// Host and viewer sessions are not wired yet: a started session reports that it is preparing and
// then ends with an internal error.
asio::awaitable<void> run_unavailable_session(std::shared_ptr<CommandChannel> commands,
                                              std::shared_ptr<EventChannel> events) {
    co_await emit(*events, event::Preparing{});
    co_await emit(*events, event::Closed{ErrorCode::InternalError});
    commands->close();
}

StartedSession start_session(asio::any_io_executor executor, const char* role) {
    auto strand = asio::make_strand(executor);
    auto commands = std::make_shared<CommandChannel>(strand, command_queue_capacity);
    auto events = std::make_shared<EventChannel>(strand, event_queue_capacity);
    asio::co_spawn(strand, run_unavailable_session(commands, events),
                   [role](std::exception_ptr failure) {
                       if (failure) {
                           spdlog::error("session task failed role={}", role);
                       }
                   });
    return StartedSession{SessionHandle{std::move(commands)}, std::move(events)};
}

}  // namespace

StartedSession start_host_session(asio::any_io_executor executor, SessionConfig) {
    return start_session(std::move(executor), "host");
}

StartedSession start_viewer_session(asio::any_io_executor executor, SessionConfig) {
    return start_session(std::move(executor), "viewer");
}

}  // namespace varnik::session
