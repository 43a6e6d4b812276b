#pragma once

#include <asio/any_io_executor.hpp>

#include "session/session_config.hpp"
#include "session/session_types.hpp"

namespace varnik::session {

// Start one session task on its own strand of `executor`. Starting cannot fail; everything that
// goes wrong later ends the session with a Closed event carrying a reason. The task emits Closed
// exactly once, as its last event, and closes its command queue when it ends.
StartedSession start_host_session(asio::any_io_executor executor, SessionConfig config);
StartedSession start_viewer_session(asio::any_io_executor executor, SessionConfig config);

}  // namespace varnik::session
