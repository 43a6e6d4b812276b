#pragma once

// File transfer in the active phase, the same for both roles: the user's SendFile, FileRespond
// and FileCancel, the peer's file messages and its file data streams drive one
// FileTransferState. Each accepted transfer has a task on the session's strand that moves the
// frames between the stream and a worker thread of its own; the worker does the disk reads or
// writes and the hashing, with a few frames queued between them at most, so neither a slow disk
// nor a slow network holds up the strand or grows memory.

#include <cstdint>
#include <memory>

#include "identity/identity.hpp"
#include "session/active_phase.hpp"

namespace varnik::session {

// `permissions` are the session's granted permission bits; without the file permission every
// offer is refused and the peer's file streams are not taken.
std::unique_ptr<Feature> make_file_transfer(SessionCore& core, identity::Role role,
                                            std::uint8_t permissions);

}  // namespace varnik::session
