/*
 * Moves transfers through the tables by id and turns user requests, peer messages and task reports
 * into ordered actions. An outgoing file passes through send_file, offer_sent and on_answer twice:
 * once to start the sender, once to finish. An incoming one passes through on_offer, respond,
 * accepted, claim_data_stream and receiver_finished. Leaving the tables ends a transfer, so a late
 * report for its id finds nothing and returns no actions, and the user gets a single outcome.
 */
#include "session/files/file_transfer_state.hpp"

#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "session/files/file_names.hpp"
#include "session/files/free_space.hpp"
#include "session/permissions.hpp"

namespace varnik::session::files {

namespace fs = std::filesystem;

namespace {

action::Send send(SessionMessage message) {
    return action::Send{std::move(message)};
}

action::Emit emit(SessionEvent event) {
    return action::Emit{std::move(event)};
}

action::Emit failed(std::uint32_t id, ErrorCode reason) {
    return emit(event::FileFailed{id, reason});
}

}  // namespace

FileTransferState::FileTransferState(identity::Role role, std::uint8_t permissions,
                                     std::uint64_t max_incoming_size)
    : role_(role),
      permissions_(permissions),
      max_incoming_size_(max_incoming_size),
      next_id_(role == identity::Role::Host ? 1 : 2) {}

bool FileTransferState::files_permitted() const {
    return permission::has(permissions_, permission::files);
}

// Both sides' ids share one number space, so an id counts as taken whichever table holds it.
bool FileTransferState::in_use(std::uint32_t id) const {
    return pending_.contains(id) || incoming_.contains(id) || outgoing_.contains(id);
}

bool FileTransferState::is_peer_id(std::uint32_t id) const {
    // The host's own ids are odd, so the viewer's (the peer's) are even, and the other way round.
    const bool odd = (id % 2) == 1;
    return role_ == identity::Role::Host ? !odd : odd;
}

std::uint32_t FileTransferState::allocate_id() {
    // Steps of 2 keep the parity, also across the wrap-around; the tables hold at most a few
    // ids, so this ends after a handful of steps.
    for (;;) {
        // An odd counter wraps from 4294967295 to 1. An even one wraps from 4294967294 to 0, which
        // is skipped because on_offer refuses id 0, and goes on with 2.
        const std::uint32_t id = next_id_;
        next_id_ += 2;
        if (id != 0 && !in_use(id)) {
            return id;
        }
    }
}

std::variant<event::FileFailed, OutgoingOffer> FileTransferState::send_file(std::string_view path) {
    // Taken before the checks so that a failure also has an id of its own to be reported under. A
    // failed attempt uses that id up.
    const std::uint32_t id = allocate_id();
    if (!files_permitted()) {
        return event::FileFailed{id, ErrorCode::FilePermissionDenied};
    }
    const fs::path source = path_from_utf8(path);
    const fs::path file_name = source.filename();
    // A path that ends in a separator has an empty last component and is refused here, as are the
    // two dot names.
    if (file_name.empty() || file_name == "." || file_name == "..") {
        return event::FileFailed{id, ErrorCode::FileNameInvalid};
    }
    std::error_code error;
    const fs::file_status status = fs::status(source, error);
    if (error || !fs::exists(status) || fs::is_directory(status)) {
        return event::FileFailed{id, ErrorCode::FileIo};
    }
    const std::uintmax_t size = fs::file_size(source, error);
    if (error) {
        return event::FileFailed{id, ErrorCode::FileIo};
    }
    // The limit for incoming files is applied to outgoing ones as well.
    if (size > max_incoming_size_) {
        return event::FileFailed{id, ErrorCode::FileTooLarge};
    }
    if (outgoing_.size() >= MAX_FILE_TRANSFERS) {
        return event::FileFailed{id, ErrorCode::FileTransferFailed};
    }
    return OutgoingOffer{id, source, path_to_utf8(file_name), size};
}

event::FileStarted FileTransferState::offer_sent(const OutgoingOffer& offer) {
    // The transfer starts out as not accepted, which makes on_answer read the peer's next answer
    // as its decision rather than as the confirmation.
    outgoing_[offer.id] = Outgoing{offer.source, offer.name, offer.size, false};
    return event::FileStarted{offer.id, offer.name, offer.size, true};
}

// The same message type arrives twice for a successful transfer, and the accepted flag tells the
// two apart. The first answer is the peer's decision and starts the sender or drops the entry; a
// second positive one confirms the stored file.
FileActions FileTransferState::on_answer(const msg::FileAnswer& answer) {
    const auto found = outgoing_.find(answer.id);
    if (found == outgoing_.end()) {
        return {};
    }
    Outgoing& transfer = found->second;
    if (!transfer.accepted) {
        if (!answer.accept) {
            outgoing_.erase(found);
            return {failed(answer.id, ErrorCode::FileRejected)};
        }
        transfer.accepted = true;
        return {action::StartSender{answer.id, transfer.source, transfer.size}};
    }
    // After the acceptance a refusal changes nothing. The transfer ends early through a
    // FileCancel, a local cancel or a failure of the sender.
    if (!answer.accept) {
        return {};
    }
    // The receiver has verified and stored the file.
    event::FileFinished finished{answer.id, true, path_to_utf8(transfer.source)};
    // The event is built before this because `transfer` refers to the entry being erased.
    outgoing_.erase(found);
    return {emit(std::move(finished))};
}

FileActions FileTransferState::sender_failed(std::uint32_t id, ErrorCode code) {
    // Nothing is erased when the transfer was cancelled or confirmed before the report came in,
    // and then neither side is told again.
    if (outgoing_.erase(id) == 0) {
        return {};
    }
    return {send(msg::FileCancel{id}), failed(id, code)};
}

FileActions FileTransferState::refuse(std::uint32_t id, ErrorCode reason) {
    // The user was never shown this id: telling them of its end would only add a row the peer
    // can multiply at will.
    spdlog::info("refused a file offer reason={} id={}", to_text(reason), id);
    return {send(msg::FileAnswer{id, false})};
}

FileActions FileTransferState::turn_away(const msg::FileOffer& offer) {
    if (in_use(offer.id)) {
        return {};
    }
    return {send(msg::FileAnswer{offer.id, false})};
}

FileActions FileTransferState::on_offer(const msg::FileOffer& offer) {
    if (!files_permitted()) {
        return refuse(offer.id, ErrorCode::FilePermissionDenied);
    }
    if (in_use(offer.id)) {
        spdlog::warn("dropped a file offer whose id is in use id={}", offer.id);
        return {};
    }
    if (offer.id == 0 || !is_peer_id(offer.id)) {
        return refuse(offer.id, ErrorCode::FileRejected);
    }
    if (offer.id <= highest_peer_id_) {
        // The peer counts its ids up and never uses one twice. An offer under an id it has used
        // before, even one that has ended, is declined and shown to nobody: the user's row of
        // that id stays the row of the first offer.
        spdlog::warn("refused a file offer reason={} id={}: the id was used before",
                     to_text(ErrorCode::FileRejected), offer.id);
        return {send(msg::FileAnswer{offer.id, false})};
    }
    // Raised before the name, size and count are checked, so an offer refused by those uses its id
    // up too. If id 6 is refused as too large, a second offer under 6 or one under 4 is declined
    // above, while 8 is still open.
    highest_peer_id_ = offer.id;
    auto name = sanitize_file_name(offer.name);
    if (!name) {
        return refuse(offer.id, ErrorCode::FileNameInvalid);
    }
    if (offer.size > max_incoming_size_) {
        return refuse(offer.id, ErrorCode::FileTooLarge);
    }
    // Waiting and accepted offers share the limit: with 5 waiting and 3 accepted, the next one is
    // refused.
    if (pending_.size() + incoming_.size() >= MAX_FILE_TRANSFERS) {
        return refuse(offer.id, ErrorCode::FileRejected);
    }
    // The name is copied into the table first, because the event below moves it away.
    pending_[offer.id] = PendingOffer{*name, offer.size};
    return {emit(event::FileOffer{offer.id, std::move(*name), offer.size})};
}

std::variant<FileActions, AcceptPlan> FileTransferState::respond(std::uint32_t id, bool accept) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        return FileActions{};
    }
    PendingOffer offer = std::move(found->second);
    pending_.erase(found);
    if (!accept) {
        return FileActions{send(msg::FileAnswer{id, false}), failed(id, ErrorCode::FileRejected)};
    }
    // Entered before the part file exists, so that the id stays in use, the transfer counts
    // towards the limit and the reserved bytes, and a cancel can find it in the meantime.
    incoming_[id] = Incoming{offer.name, offer.size, std::nullopt, false};
    return AcceptPlan{id, std::move(offer.name), offer.size};
}

FileActions FileTransferState::accepted(std::uint32_t id, PartFile part) {
    const auto found = incoming_.find(id);
    // A part file is taken once. A second one for the same id would replace the first or arrive
    // after its stream has begun.
    if (found == incoming_.end() || found->second.part || found->second.stream_started) {
        return {};  // `part` is deleted on return
    }
    Incoming& transfer = found->second;
    transfer.part.emplace(std::move(part));
    return {send(msg::FileAnswer{id, true}),
            emit(event::FileStarted{id, transfer.name, transfer.size, false})};
}

FileActions FileTransferState::accept_failed(std::uint32_t id) {
    if (incoming_.erase(id) == 0) {
        return {};
    }
    return {send(msg::FileAnswer{id, false}), failed(id, ErrorCode::FileIo)};
}

// Offers still waiting for the user are left out. Transfers already under way count with their
// full size, not with what remains.
std::uint64_t FileTransferState::incoming_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, transfer] : incoming_) {
        total += transfer.size;
    }
    return total;
}

std::optional<IncomingStream> FileTransferState::claim_data_stream(std::uint32_t id) {
    const auto found = incoming_.find(id);
    // A stream that arrives before the part file is ready is turned down, as is a second stream
    // for the same id.
    if (found == incoming_.end() || found->second.stream_started || !found->second.part) {
        return std::nullopt;
    }
    Incoming& transfer = found->second;
    // From here on the part is absent again, and this flag is what distinguishes a transfer handed
    // to a receiver from one whose part file is still being made. remove() reads it to tell
    // whether a task has to be stopped.
    transfer.stream_started = true;
    IncomingStream stream{id, transfer.size, std::move(*transfer.part)};
    // Moving from the part leaves the optional engaged, so it has to be emptied explicitly.
    transfer.part.reset();
    return stream;
}

FileActions FileTransferState::receiver_finished(std::uint32_t id, const fs::path& path) {
    const auto found = incoming_.find(id);
    if (found == incoming_.end()) {
        return {};
    }
    const std::uint64_t size = found->second.size;
    incoming_.erase(found);
    // Progress comes in steps, so the last report may lie below the size. This one brings it to
    // the full size before the finish is shown.
    return {emit(event::FileProgress{id, size, size}), send(msg::FileAnswer{id, true}),
            emit(event::FileFinished{id, false, path_to_utf8(path)})};
}

FileActions FileTransferState::receiver_failed(std::uint32_t id, ErrorCode code) {
    if (incoming_.erase(id) == 0) {
        return {};
    }
    // A cancel and not a negative answer: the acceptance has already gone out, and on_answer
    // ignores a refusal that follows one.
    return {send(msg::FileCancel{id}), failed(id, code)};
}

// The result has three states: empty for an unknown id, false when the entry had no task, true
// when the caller must stop one. An id sits in at most one table, so the search ends at the first
// hit.
std::optional<bool> FileTransferState::remove(std::uint32_t id) {
    if (pending_.erase(id) != 0) {
        return false;
    }
    if (const auto found = incoming_.find(id); found != incoming_.end()) {
        // Read before the erase, which destroys the entry. An accepted transfer still waiting for
        // its stream has no task and gives false.
        const bool had_task = found->second.stream_started;
        incoming_.erase(found);  // a part file not yet handed to a receiver is deleted here
        return had_task;
    }
    if (const auto found = outgoing_.find(id); found != outgoing_.end()) {
        const bool had_task = found->second.accepted;
        outgoing_.erase(found);
        return had_task;
    }
    return std::nullopt;
}

FileActions FileTransferState::on_cancel(const msg::FileCancel& cancel) {
    const auto had_task = remove(cancel.id);
    if (!had_task) {
        return {};
    }
    FileActions actions;
    // The stop comes first, so the task is ended before the user is told.
    if (*had_task) {
        actions.push_back(action::StopTask{cancel.id});
    }
    actions.push_back(failed(cancel.id, ErrorCode::FileCancelled));
    return actions;
}

FileActions FileTransferState::cancel(std::uint32_t id) {
    const auto had_task = remove(id);
    if (!had_task) {
        return {};
    }
    FileActions actions;
    if (*had_task) {
        actions.push_back(action::StopTask{id});
    }
    actions.push_back(send(msg::FileCancel{id}));
    actions.push_back(failed(id, ErrorCode::FileCancelled));
    return actions;
}

std::optional<FileActions> FileTransferState::on_message(const SessionMessage& message) {
    if (const auto* offer = std::get_if<msg::FileOffer>(&message)) {
        return on_offer(*offer);
    }
    if (const auto* answer = std::get_if<msg::FileAnswer>(&message)) {
        return on_answer(*answer);
    }
    if (const auto* cancelled = std::get_if<msg::FileCancel>(&message)) {
        return on_cancel(*cancelled);
    }
    // Empty means that the message is not about files. A file message that needs no reaction gives
    // an empty list instead.
    return std::nullopt;
}

FileActions respond_and_prepare(FileTransferState& state, std::uint32_t id, bool accept,
                                const std::optional<fs::path>& download_folder) {
    auto decision = state.respond(id, accept);
    // A refusal or an unknown id is settled here. Past this point the transfer is in the incoming
    // table, and each way out calls accepted or accept_failed; otherwise the entry would keep
    // occupying one of the places.
    if (auto* actions = std::get_if<FileActions>(&decision)) {
        return std::move(*actions);
    }
    const AcceptPlan& plan = std::get<AcceptPlan>(decision);
    const auto folder = destination_folder(download_folder);
    if (!folder) {
        return state.accept_failed(plan.id);
    }
    // The other accepted transfers are counted in full: they may not have written a byte yet.
    if (auto refusal = free_space_refusal(*folder, state.incoming_bytes())) {
        spdlog::warn("accepted file not received: too little free space id={} reason=\"{}\"",
                     plan.id, *refusal);
        return state.accept_failed(plan.id);
    }
    auto part = PartFile::create(*folder, plan.name);
    if (!part) {
        return state.accept_failed(plan.id);
    }
    return state.accepted(plan.id, std::move(*part));
}

}  // namespace varnik::session::files
