/*
 * Connects the C interface to running sessions. A start builds a config, calls the starter, puts
 * the returned handle in the single slot, sends Close to the session it replaced and spawns a pump
 * that turns events into C updates for the sink. Commands work on a copy of the slot's handle and
 * are sent by a coroutine on the queue's own executor, which reports through a Completion. Updates
 * hold pointers into the event they came from, so that event has to outlive the sink call.
 */
#include "api/core_api.hpp"

#include <limits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace varnik::api {
namespace {

VarnikStr view(std::string_view text) {
    return VarnikStr{text.data(), text.size()};
}
// The view does not own the characters: the string must outlive it and must not be modified
// meanwhile.
VarnikStr view(const std::string& text) {
    return VarnikStr{text.c_str(), text.size()};
}
VarnikStr view(ErrorCode code) {
    return view(to_text(code));
}
VarnikBytes view(const Bytes& bytes) {
    return VarnikBytes{bytes.data(), bytes.size()};
}

// The C fields are signed, so a plain cast of a huge count would come out negative: 2^64 - 1 would
// read as -1, while here it becomes 2^63 - 1.
std::int64_t saturate(std::uint64_t value) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > max ? max : value);
}

// Forwards a session's events to the user interface one by one, in order, until Closed or until
// the user interface stops listening; then ends the stream.
asio::awaitable<void> pump_updates(std::shared_ptr<session::EventChannel> events, UpdateSink sink) {
    for (;;) {
        // Errors as values: GCC 12 mishandles structured bindings of co_await results.
        asio::error_code ec;
        auto event = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            break;  // the session's event source has ended
        }
        // The update points into event, which is gone after this iteration, so the sink has to
        // copy whatever it wants to keep before it returns.
        auto update = to_update(event);
        bool listening = sink(&update);
        if (!listening || std::holds_alternative<session::event::Closed>(event)) {
            break;
        }
    }
    // A session that still emits after this finds the channel closed and carries on without it.
    events->close();
    // Each break leads here, so a sink that has just returned false still gets this one last call
    // with nullptr.
    sink(nullptr);
}

asio::awaitable<std::optional<ErrorCode>> send_command(
    std::shared_ptr<session::CommandChannel> commands, session::SessionCommand command) {
    asio::error_code ec;
    // With the queue full this suspends the coroutine until there is room, without blocking a
    // thread. Success means that the queue took the command, not that the session has carried it
    // out.
    co_await commands->async_send(asio::error_code{}, std::move(command),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return ErrorCode::ConnLost;  // the session has ended and closed its queue
    }
    co_return std::nullopt;
}

}  // namespace

CoreApi::CoreApi(SessionStarter start_host, SessionStarter start_viewer, unsigned threads)
    : runtime_(threads),
      start_host_(std::move(start_host)),
      start_viewer_(std::move(start_viewer)) {}

// Closes the current session's queue without sending a Close command. The members are then
// destroyed in reverse order, so runtime_, declared first, outlives the slot and the starters.
CoreApi::~CoreApi() {
    if (auto handle = current()) {
        handle->commands->close();
    }
}

void CoreApi::set_download_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(slot_mutex_);
    download_folder_ = std::move(folder);
}

void CoreApi::host_start(std::string device_name, std::vector<std::string> stun_servers,
                         UpdateSink sink) {
    session::SessionConfig config;
    config.device_name = std::move(device_name);
    config.stun_servers = std::move(stun_servers);
    {
        std::lock_guard lock(slot_mutex_);
        config.download_folder = download_folder_;
    }
    start(start_host_, std::move(config), std::move(sink));
}

void CoreApi::viewer_start(std::string device_name, std::vector<std::string> stun_servers,
                           std::string invite_code, std::optional<std::string> password,
                           std::uint8_t permissions, UpdateSink sink) {
    session::SessionConfig config;
    config.device_name = std::move(device_name);
    config.stun_servers = std::move(stun_servers);
    config.invite_code = std::move(invite_code);
    config.requested_permissions = session::permission::effective(permissions,
                                                                  session::permission::all);
    {
        std::lock_guard lock(slot_mutex_);
        config.download_folder = download_folder_;
    }
    // An empty password counts as none and leaves config.password as it was.
    if (password && !password->empty()) {
        config.password = std::move(password);
    }
    start(start_viewer_, std::move(config), std::move(sink));
}

void CoreApi::start(SessionStarter& starter, session::SessionConfig config, UpdateSink sink) {
    // The starter runs before the slot is touched and outside the lock: if it throws, the current
    // session stays in place, and a slow start does not hold up other users of the slot.
    auto started = starter(runtime_.executor(), std::move(config));
    std::optional<session::SessionHandle> previous;
    {
        std::lock_guard lock(slot_mutex_);
        // Reading the old handle and storing the new one under one lock means that, of two racing
        // starts, the later one takes the earlier one's handle and closes it, so no session is
        // dropped without a Close.
        previous = std::exchange(slot_, started.handle);
    }
    if (previous) {
        // Nobody waits for the superseded session; its own stream ends after its Closed.
        send(std::move(previous), session::command::Close{}, [](std::optional<ErrorCode>) {});
    }
    asio::co_spawn(runtime_.executor(), pump_updates(std::move(started.events), std::move(sink)),
                   [](std::exception_ptr failure) {
                       if (failure) {
                           spdlog::error("update pump failed");
                       }
                   });
}

// Returns a copy so that callers can send without holding the lock. The copy shares ownership of
// the command queue, which therefore survives a slot that is emptied or replaced in the meantime.
std::optional<session::SessionHandle> CoreApi::current() {
    std::lock_guard lock(slot_mutex_);
    return slot_;
}

void CoreApi::send(std::optional<session::SessionHandle> handle, session::SessionCommand command,
                   Completion done) {
    if (!handle) {
        // Posted rather than called directly, so done does not run inside the caller's own call,
        // where it could meet a lock the caller holds.
        asio::post(runtime_.executor(), [done = std::move(done)] { done(ErrorCode::ConnLost); });
        return;
    }
    // Sending from the queue's own strand keeps the commands of successive calls in call order,
    // also while they wait for room.
    auto commands = handle->commands;
    // Fetched in a separate statement because the call below moves commands away, and the order in
    // which arguments are evaluated is not fixed.
    auto executor = commands->get_executor();
    asio::co_spawn(
        executor, send_command(std::move(commands), std::move(command)),
        [done = std::move(done)](std::exception_ptr failure, std::optional<ErrorCode> outcome) {
            // An exception in the coroutine is reported as InternalError; otherwise the outcome is
            // passed on, either nothing or ConnLost.
            done(failure ? std::optional(ErrorCode::InternalError) : outcome);
        });
}

void CoreApi::queue(session::SessionCommand command, Completion done) {
    send(current(), std::move(command), std::move(done));
}

void CoreApi::close(Completion done) {
    // One copy of the handle serves both the Close and the check below, so both concern the same
    // session. With no session, done gets ConnLost and the slot is left alone.
    auto handle = current();
    send(handle, session::command::Close{}, std::move(done));
    if (handle) {
        std::lock_guard lock(slot_mutex_);
        // A start that raced ahead of us has installed a newer session: leave that one alone.
        if (slot_ && slot_->commands == handle->commands) {
            slot_.reset();
        }
    }
}

void CoreApi::refuse(Completion done, ErrorCode code) {
    asio::post(runtime_.executor(), [done = std::move(done), code] { done(code); });
}

void CoreApi::refuse_start(UpdateSink sink, ErrorCode code) {
    asio::post(runtime_.executor(), [sink = std::move(sink), code] {
        // A named local, because update may point into it until the first sink call returns.
        const session::SessionEvent closed = session::event::Closed{code};
        const auto update = to_update(closed);
        sink(&update);
        sink(nullptr);
    });
}

namespace {

namespace ev = session::event;
using UpdateFields = decltype(VarnikSessionUpdate::u);

// The core's events and the C updates come from one list: same names, same order.
#define VARNIK_CHECK_UPDATE(KIND, Name, member)                                                 \
    static_assert(                                                                              \
        std::is_same_v<std::variant_alternative_t<VARNIK_UPDATE_##KIND, session::SessionEvent>, \
                       ev::Name>,                                                               \
        "session::SessionEvent must list " #Name " at VARNIK_UPDATE_" #KIND);
// to_update uses the variant index as the C kind number, so an event moved to another position
// would reach the receiver under the wrong kind; these checks turn that into a compile error.
VARNIK_UPDATE_LIST(VARNIK_CHECK_UPDATE)
#undef VARNIK_CHECK_UPDATE
static_assert(std::variant_size_v<session::SessionEvent> == VARNIK_UPDATE_KIND_COUNT);

// The fields of each update; the empty variants have none.
void fill(UpdateFields&, const ev::Preparing&) {}
void fill(UpdateFields&, const ev::Connecting&) {}
void fill(UpdateFields&, const ev::ScreenStopped&) {}
void fill(UpdateFields& u, const ev::NetworkInfo& e) {
    u.network_info.nat = view(net::to_text(e.nat));
}
// The braced lists here and below fill the C struct by position, so their order must match its
// field declarations.
void fill(UpdateFields& u, const ev::InviteReady& e) {
    u.invite_ready = {view(e.code), e.expires_at_unix};
}
void fill(UpdateFields& u, const ev::AnswerReady& e) {
    u.answer_ready.code = view(e.code);
}
void fill(UpdateFields& u, const ev::AnswerRejected& e) {
    u.answer_rejected.reason = view(e.reason);
}
// Both fields are strings, so swapping them would still compile and show the name in place of the
// sas.
void fill(UpdateFields& u, const ev::AwaitingApproval& e) {
    u.awaiting_approval = {view(e.peer_name), view(e.sas)};
}
void fill(UpdateFields& u, const ev::AwaitingHost& e) {
    u.awaiting_host = {view(e.peer_name), view(e.sas)};
}
void fill(UpdateFields& u, const ev::Active& e) {
    u.active = {view(e.peer_name), e.permissions, e.peer_takes_text};
}
void fill(UpdateFields& u, const ev::Text& e) {
    u.text.text = view(e.text);
}
// The picture bytes are not copied; the view points at the event's own buffer.
void fill(UpdateFields& u, const ev::ScreenFrame& e) {
    u.screen_frame = {e.frame_width, e.frame_height, e.x, e.y, view(e.jpeg)};
}
void fill(UpdateFields& u, const ev::ScreenImage& e) {
    u.screen_image = {e.width, e.height, view(e.rgba)};
}
void fill(UpdateFields& u, const ev::Closed& e) {
    // A Closed without a reason is sent as a null pointer with length 0, which the receiver can
    // tell apart from an error text.
    u.closed.reason = e.reason ? view(*e.reason) : VarnikStr{nullptr, 0};
    u.closed.peer_unheard = e.peer_unheard;
}
void fill(UpdateFields& u, const ev::FileOffer& e) {
    u.file_offer = {e.id, view(e.name), saturate(e.size)};
}
void fill(UpdateFields& u, const ev::FileStarted& e) {
    u.file_started = {e.id, view(e.name), saturate(e.size), e.outgoing};
}
// Both counts are clamped separately, so if both exceed 2^63 - 1 they arrive as equal values.
void fill(UpdateFields& u, const ev::FileProgress& e) {
    u.file_progress = {e.id, saturate(e.done), saturate(e.total)};
}
void fill(UpdateFields& u, const ev::FileFinished& e) {
    u.file_finished = {e.id, e.outgoing, view(e.path)};
}
void fill(UpdateFields& u, const ev::FileFailed& e) {
    u.file_failed = {e.id, view(e.reason)};
}
void fill(UpdateFields& u, const ev::ClipboardReceived& e) {
    u.clipboard_received = {e.characters};
}
void fill(UpdateFields& u, const ev::PeerSilent& e) {
    u.peer_silent = {e.seconds};
}
void fill(UpdateFields&, const ev::PeerBack&) {}

}  // namespace

VarnikSessionUpdate to_update(const session::SessionEvent& event) {
    VarnikSessionUpdate update{};
    update.kind = static_cast<std::uint32_t>(event.index());
    // The overload is picked by the event's type, so a new event type also needs a fill that
    // accepts it, or this line does not compile.
    std::visit([&update](const auto& e) { fill(update.u, e); }, event);
    return update;
}

session::InputEvent to_input_event(const VarnikInputEvent& dto) {
    // The text is taken by pointer and length and needs no terminating zero. A null pointer
    // matches none of the kinds below and ends at the last return.
    std::string_view kind = dto.kind.ptr ? std::string_view(dto.kind.ptr, dto.kind.len) : "";
    if (kind == "mouse_move") {
        return session::MouseMove{dto.x, dto.y};
    }
    if (kind == "mouse_button") {
        return session::MouseButton{dto.button, dto.down};
    }
    if (kind == "mouse_scroll") {
        return session::MouseScroll{dto.dx, dto.dy};
    }
    if (kind == "key_down") {
        return session::KeyDown{dto.code};
    }
    if (kind == "key_up") {
        return session::KeyUp{dto.code};
    }
    return session::MouseMove{0.0F, 0.0F};
}

}  // namespace varnik::api
