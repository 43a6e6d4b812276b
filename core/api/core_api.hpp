#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error_code.hpp"
#include "common/runtime.hpp"
#include "session/session_config.hpp"
#include "session/session_types.hpp"
#include "varnik/varnik_ffi.h"

namespace varnik::api {

// Receives one update; nullptr marks the end of the stream. Returns false to stop listening.
using UpdateSink = std::function<bool(const VarnikSessionUpdate*)>;
// Receives the outcome of a session operation: nothing on success, else the error code.
using Completion = std::function<void(std::optional<ErrorCode>)>;
// Starts one session; replaced by a fake in tests of the logic here.
using SessionStarter =
    std::function<session::StartedSession(asio::any_io_executor, session::SessionConfig)>;

// The Core API behind the C interface: the run time, the current-session slot, the update pump
// and the session operations. One instance serves the process.
class CoreApi {
  public:
    CoreApi(SessionStarter start_host, SessionStarter start_viewer, unsigned threads = 2);
    ~CoreApi();

    CoreApi(const CoreApi&) = delete;
    CoreApi& operator=(const CoreApi&) = delete;

    void host_start(std::string device_name, std::vector<std::string> stun_servers,
                    UpdateSink sink);
    void viewer_start(std::string device_name, std::vector<std::string> stun_servers,
                      std::string invite_code, std::optional<std::string> password,
                      std::uint8_t permissions, UpdateSink sink);

    // Where sessions started from now on store received files; none: the Downloads folder.
    void set_download_folder(std::optional<std::filesystem::path> folder);

    // Every session operation but close: queue the command to the current session.
    void queue(session::SessionCommand command, Completion done);
    // Queue Close, then empty the slot whatever the outcome.
    void close(Completion done);

    // An operation whose arguments the C interface refused: `done` gets `code` on the run time,
    // as any completion does; nothing is queued.
    void refuse(Completion done, ErrorCode code);
    // A start whose arguments the C interface refused: no session starts and the current one
    // stays; the stream gets Closed with `code` and ends, on the run time.
    void refuse_start(UpdateSink sink, ErrorCode code);

  private:
    void start(SessionStarter& starter, session::SessionConfig config, UpdateSink sink);
    std::optional<session::SessionHandle> current();
    void send(std::optional<session::SessionHandle> handle, session::SessionCommand command,
              Completion done);

    Runtime runtime_;
    SessionStarter start_host_;
    SessionStarter start_viewer_;
    std::mutex slot_mutex_;
    std::optional<session::SessionHandle> slot_;
    std::optional<std::filesystem::path> download_folder_;  // guarded by slot_mutex_
};

// The update of the same variant as `event`, viewing the event's own storage (valid while the
// event lives): NAT class and error kinds become their texts, byte counts saturate at 2^63 - 1.
VarnikSessionUpdate to_update(const session::SessionEvent& event);

// An unknown kind becomes a pointer move to (0, 0).
session::InputEvent to_input_event(const VarnikInputEvent& dto);

}  // namespace varnik::api
