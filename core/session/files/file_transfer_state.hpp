#pragma once

// The file transfers of one session, both directions: transfer ids, the three tables (offers
// waiting for the local user, incoming transfers, outgoing transfers) and every decision of the
// offer / answer / confirmation exchange. It performs no I/O on the network and keeps no tasks:
// each call returns what the session has to do next, in order (messages to send, events to emit,
// sender tasks to start, tasks to stop). It is owned by the session loop and used from it only;
// the sender and receiver tasks report their outcomes back through that loop.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error_code.hpp"
#include "identity/identity.hpp"
#include "session/files/part_file.hpp"
#include "session/messages.hpp"
#include "session/session_types.hpp"

namespace varnik::session::files {

// At most this many outgoing transfers, and at most this many incoming ones (offered or accepted).
inline constexpr std::size_t MAX_FILE_TRANSFERS = 8;

namespace action {
// A control message to the peer.
struct Send {
    SessionMessage message;
};
// A session event for the user interface.
struct Emit {
    SessionEvent event;
};
// The peer accepted an outgoing transfer: start its sender task.
struct StartSender {
    std::uint32_t id = 0;
    std::filesystem::path source;
    std::uint64_t size = 0;
};
// End the sender or receiver task of a transfer that has left the tables; a receiver's part file
// is deleted with it.
struct StopTask {
    std::uint32_t id = 0;
};
}  // namespace action

using FileAction = std::variant<action::Send, action::Emit, action::StartSender, action::StopTask>;
// Carried out front to back.
using FileActions = std::vector<FileAction>;

// A checked outgoing file, to be offered to the peer.
struct OutgoingOffer {
    std::uint32_t id = 0;
    std::filesystem::path source;
    std::string name;  // the last component of the source path, as UTF-8
    std::uint64_t size = 0;

    msg::FileOffer message() const { return {id, name, size}; }
};

// An offer the local user accepted: its part file is to be created now.
struct AcceptPlan {
    std::uint32_t id = 0;
    std::string name;  // sanitized
    std::uint64_t size = 0;
};

// An accepted incoming transfer whose data stream has just arrived.
struct IncomingStream {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    PartFile part;
};

class FileTransferState {
  public:
    // `role` decides the id parity: the host allocates odd ids from 1, the viewer even ids from 2.
    FileTransferState(identity::Role role, std::uint8_t permissions,
                      std::uint64_t max_incoming_size);

    // --- Sending ---

    // First half of sending a file: allocates the next id and checks, in this order, the file
    // permission, the file name, the file's metadata, its size and the number of outgoing
    // transfers. Either the FileFailed to emit, or the offer to send.
    std::variant<event::FileFailed, OutgoingOffer> send_file(std::string_view path);
    // Second half, once the FileOffer message has gone out (if it could not be sent, nothing
    // more is done): records the transfer and returns the FileStarted to emit.
    event::FileStarted offer_sent(const OutgoingOffer& offer);
    // The peer's answer or confirmation; unknown ids are ignored.
    FileActions on_answer(const msg::FileAnswer& answer);
    // The sender task failed with `code` (it has ended): tells the peer and the user.
    FileActions sender_failed(std::uint32_t id, ErrorCode code);

    // --- Receiving ---

    // Checks, in this order: the file permission, an id already in use (the offer is then logged
    // and dropped unanswered, so that nothing is said under the id of a transfer that exists),
    // id 0 or the wrong parity, an id the peer has offered under before (it counts its ids up,
    // so one not above its highest is a second offer under an old id: declined and logged but
    // never shown, so that the row the user saw stays the first offer's), the name, the size, the
    // number of incoming transfers. A refused
    // offer is answered with FileAnswer 0 and logged, and the user hears nothing of it; an
    // accepted one waits for the local user and is reported with the FileOffer event.
    FileActions on_offer(const msg::FileOffer& offer);
    // An offer the session does not look at (the peer offers faster than anybody could answer):
    // FileAnswer 0 so that the peer does not wait, unless its id is in use (then nothing).
    FileActions turn_away(const msg::FileOffer& offer);
    // The local user's decision. Nothing for an id that is not waiting. A refusal is answered
    // and reported at once; an acceptance moves the offer into the incoming table and returns
    // the plan, after which the session creates the part file and calls `accepted` or
    // `accept_failed`.
    std::variant<FileActions, AcceptPlan> respond(std::uint32_t id, bool accept);
    // The part file of an accepted transfer is ready: FileAnswer 1, then FileStarted. When the
    // transfer was cancelled meanwhile, nothing is returned and the part file is deleted.
    FileActions accepted(std::uint32_t id, PartFile part);
    // The part file could not be created: FileAnswer 0, then FileFailed with FILE_IO.
    FileActions accept_failed(std::uint32_t id);
    // A data stream announced `id`: hands out the transfer's part file when the transfer is
    // accepted and has no stream yet, and marks it started. Nothing otherwise (drop the stream).
    std::optional<IncomingStream> claim_data_stream(std::uint32_t id);
    // The receiver stored the file at `path`: the last progress, the confirmation to the peer,
    // FileFinished. Nothing when the transfer has been cancelled meanwhile.
    FileActions receiver_finished(std::uint32_t id, const std::filesystem::path& path);
    // The receiver task failed with `code` (it has ended, its part file is gone).
    FileActions receiver_failed(std::uint32_t id, ErrorCode code);

    // --- Both directions ---

    // The peer cancelled: the transfer leaves its table, its task stops, FILE_CANCELLED.
    FileActions on_cancel(const msg::FileCancel& cancel);
    // The local user cancelled: the same, and the peer is told.
    FileActions cancel(std::uint32_t id);
    // FileOffer, FileAnswer and FileCancel; nothing for any other message.
    std::optional<FileActions> on_message(const SessionMessage& message);

    bool files_permitted() const;
    std::size_t pending_count() const { return pending_.size(); }
    std::size_t incoming_count() const { return incoming_.size(); }
    // The sizes of the accepted incoming transfers added up: what they may still write.
    std::uint64_t incoming_bytes() const;
    std::size_t outgoing_count() const { return outgoing_.size(); }

  private:
    struct PendingOffer {
        std::string name;  // sanitized
        std::uint64_t size = 0;
    };
    struct Incoming {
        std::string name;
        std::uint64_t size = 0;
        std::optional<PartFile> part;  // absent while being created and once the stream has it
        bool stream_started = false;
    };
    struct Outgoing {
        std::filesystem::path source;
        std::string name;
        std::uint64_t size = 0;
        bool accepted = false;
    };

    std::uint32_t allocate_id();
    bool in_use(std::uint32_t id) const;
    bool is_peer_id(std::uint32_t id) const;
    FileActions refuse(std::uint32_t id, ErrorCode reason);
    // Removes `id` from whichever table holds it: whether it was found, and whether it had a task.
    std::optional<bool> remove(std::uint32_t id);

    identity::Role role_;
    std::uint8_t permissions_ = 0;
    std::uint64_t max_incoming_size_ = 0;
    std::uint32_t next_id_ = 0;
    // The highest id the peer has offered a file under; 0 before its first offer.
    std::uint32_t highest_peer_id_ = 0;
    std::map<std::uint32_t, PendingOffer> pending_;
    std::map<std::uint32_t, Incoming> incoming_;
    std::map<std::uint32_t, Outgoing> outgoing_;
};

// `respond` with the part file made in between: the destination folder (`download_folder` or the
// user's Downloads) and the part file are created right away, on the calling thread. An accepted
// file that, together with the other accepted ones, would leave less than the free-space floor
// free on the folder's volume (free_space.hpp) fails like a part file that cannot be made, with
// a warning that says why.
FileActions respond_and_prepare(FileTransferState& state, std::uint32_t id, bool accept,
                                const std::optional<std::filesystem::path>& download_folder);

}  // namespace varnik::session::files
