/*
 * Starts a host or viewer session as a detached coroutine and returns at once with the two
 * channels that link it to the caller. Commands go in through the handle and events come out of
 * the other channel. Both entry points differ only in the task and the role name they pass on.
 */
#include "session/session_runner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "common/log.hpp"
#include "session/session_core.hpp"

namespace varnik::session {
namespace {

using SessionTask = asio::awaitable<void> (*)(std::shared_ptr<SessionCore>);

StartedSession start_session(asio::any_io_executor executor, SessionConfig config, SessionTask task,
                             const char* role) {
    asio::any_io_executor strand = asio::make_strand(executor);
    auto commands = std::make_shared<CommandChannel>(strand, command_queue_capacity);
    auto events = std::make_shared<EventChannel>(strand, event_queue_capacity);
    auto core = std::make_shared<SessionCore>(strand, std::move(config), commands, events);
    // The handler keeps its own references to both channels, so they are still there once the task
    // has ended. `failure` is null unless an exception left the task.
    asio::co_spawn(strand, task(core), [role, commands, events](std::exception_ptr failure) {
        if (failure) {
            // Nothing inside is meant to throw; should it happen, the stream still ends.
            spdlog::error("{} session task failed", role);
            session::SessionEvent closed = event::Closed{ErrorCode::InternalError};
            // This is a plain callback that cannot co_await, hence try_send, which does not wait.
            events->try_send(asio::error_code{}, std::move(closed));
            commands->close();
        }
    });
    return StartedSession{SessionHandle{std::move(commands)}, std::move(events)};
}

}  // namespace

StartedSession start_host_session(asio::any_io_executor executor, SessionConfig config) {
    return start_session(std::move(executor), std::move(config), run_host_session, "host");
}

StartedSession start_viewer_session(asio::any_io_executor executor, SessionConfig config) {
    return start_session(std::move(executor), std::move(config), run_viewer_session, "viewer");
}

}  // namespace varnik::session
