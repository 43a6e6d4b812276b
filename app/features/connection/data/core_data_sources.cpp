/*
 * Puts the core's table of C functions behind the app's data source methods. Text goes out as
 * UTF-8 views of byte arrays that live until the core call returns, and what the core hands back
 * is copied at once. An asynchronous call gives the core a heap context as its user pointer: a
 * completion frees it on its one call, a stream on its null update. Outcomes then travel through
 * the shared poster and stream events through a queue built on it, while a shared flag lets a
 * subscription stop its stream from the app's side.
 */
#include "features/connection/data/core_data_sources.hpp"

#include <QByteArray>

#include <atomic>
#include <vector>

#include "features/connection/data/session_event_queue.hpp"

namespace varnik::app {

namespace {

// Reads exactly `len` bytes, so the text needs no terminator, and copies them, so the result
// outlives the core's buffer.
QString text(VarnikStr s) {
    return QString::fromUtf8(s.ptr, qsizetype(s.len));
}

// Only a null pointer counts as absent. A non-null pointer with length 0 gives a present, empty
// string, and callers can tell the two apart.
std::optional<QString> optionalText(VarnikStr s) {
    if (s.ptr == nullptr) {
        return std::nullopt;
    }
    return text(s);
}

// A deep copy: the event that carries these bytes is read from the queue after the core's callback
// has returned.
QByteArray bytes(VarnikBytes b) {
    return QByteArray(reinterpret_cast<const char*>(b.ptr), qsizetype(b.len));
}

// Borrows and copies nothing. The byte array must stay alive and unchanged while the view is used,
// so callers keep it in a named local and never pass a temporary.
VarnikStr view(const QByteArray& utf8) {
    return {utf8.constData(), size_t(utf8.size())};
}

// The texts of a string list result, copied before the call returns.
std::vector<QByteArray> defaultStunServers(const CoreApi& api) {
    std::vector<QByteArray> servers;
    api.default_stun_servers(
        [](void* user, const VarnikStr* items, size_t count) {
            // A lambda handed over as a C function pointer cannot capture, so the vector to fill
            // travels as the user pointer.
            auto& out = *static_cast<std::vector<QByteArray>*>(user);
            for (size_t i = 0; i < count; ++i) {
                out.emplace_back(items[i].ptr, qsizetype(items[i].len));
            }
        },
        &servers);
    return servers;
}

// The result points into the elements of `texts`, so both vectors have to stay alive until the
// core call that uses them returns.
std::vector<VarnikStr> views(const std::vector<QByteArray>& texts) {
    std::vector<VarnikStr> out;
    out.reserve(texts.size());
    for (const QByteArray& t : texts) {
        out.push_back(view(t));
    }
    return out;
}

// ---- completions: one context per call, owned by the core until it calls back once ----

struct CompletionContext {
    // Shared, so the poster is still there if the data source is destroyed before the core
    // answers.
    std::shared_ptr<UiPoster> poster;
    Completion done;
};

// Takes the context back from the core and frees it on return, which is why a completion may come
// only once: a second call would use freed memory. A null code means success. Any other code is
// copied into the outcome here, because the posted function runs after the core's pointer may have
// gone.
void onCompletion(void* user, const char* errorCode) {
    std::unique_ptr<CompletionContext> context(static_cast<CompletionContext*>(user));
    Outcome outcome;
    if (errorCode != nullptr) {
        outcome = std::unexpected(Failure{QString::fromUtf8(errorCode)});
    }
    // `done` is moved out because the context dies at the end of this function, before the posted
    // function needs it.
    context->poster->post([done = std::move(context->done), outcome] { done(outcome); });
}

// Runs `call` with a completion that reaches `done` on the UI thread.
template <typename Call>
void withCompletion(const std::shared_ptr<UiPoster>& poster, Completion done, Call call) {
    // Ownership is released while the arguments are evaluated, before the core is entered. A
    // completion that arrives inside `call` therefore frees the context exactly once, and nothing
    // here touches it afterwards.
    auto context = std::make_unique<CompletionContext>(CompletionContext{poster, std::move(done)});
    call(&onCompletion, static_cast<void*>(context.release()));
}

// ---- update streams ----

struct StreamShared {
    // Atomic because the subscription sets it while the core's callback may be reading it on
    // another thread.
    std::atomic<bool> cancelled{false};
    EventSink sink;  // UI thread only
};

// Owned by the core from the start call until the end-of-stream call.
struct StreamContext {
    // A copy of the function table, so updates can still be converted after the data source that
    // started the stream is gone.
    CoreApi api;
    std::shared_ptr<SessionEventQueue> queue;
    std::shared_ptr<StreamShared> shared;
};

// Returns 1 once the subscription is cancelled and 0 otherwise. The cancelled branch must not free
// the context: the core still owns it and ends the stream with a null update, and only that call
// deletes it.
int onUpdate(void* user, const VarnikSessionUpdate* update) {
    if (update == nullptr) {
        std::unique_ptr<StreamContext> ended(static_cast<StreamContext*>(user));
        return 0;
    }
    auto* context = static_cast<StreamContext*>(user);
    if (context->shared->cancelled.load()) {
        return 1;
    }
    // Converted before queueing, since the update and the texts it points to belong to the core
    // and are lent for this call.
    context->queue->push(toSessionEvent(*update, context->api.permission_bits()));
    return 0;
}

// The handle the app holds for a running stream. Destroying it cancels, so it has to be kept for
// as long as events are wanted.
class CoreSubscription final : public EventSubscription {
  public:
    explicit CoreSubscription(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {}
    ~CoreSubscription() override { cancel(); }
    // Only raises the flag, so it returns at once and may be repeated. The sink and the queue live
    // on until the core ends the stream.
    void cancel() override { shared_->cancelled.store(true); }

  private:
    std::shared_ptr<StreamShared> shared_;
};

// Wires one stream together: onUpdate fills the queue, the queue feeds the sink, and the returned
// subscription shares the flag that both ends check. `start` runs before this function returns, so
// the lambdas passed in may capture their caller's locals by reference.
template <typename Start>
std::unique_ptr<EventSubscription> startStream(const CoreApi& api,
                                               const std::shared_ptr<UiPoster>& poster,
                                               EventSink sink, Start start) {
    auto shared = std::make_shared<StreamShared>();
    shared->sink = std::move(sink);
    // The second check of the flag. onUpdate stops new events, but some may already be queued when
    // the app cancels, and these are dropped here so that the sink hears nothing more.
    auto queue = std::make_shared<SessionEventQueue>(poster, [shared](const SessionEvent& event) {
        if (!shared->cancelled.load()) {
            shared->sink.onEvent(event);
        }
    });
    // `shared` is copied, not moved, because the subscription below needs it too.
    auto context = std::make_unique<StreamContext>(StreamContext{api, std::move(queue), shared});
    start(&onUpdate, static_cast<void*>(context.release()));
    return std::make_unique<CoreSubscription>(std::move(shared));
}

}  // namespace

// Asks the core for the bit values instead of fixing them here. If view, control, clipboard and
// files were 1, 2, 4 and 8, mask 5 would give view and clipboard. Bits outside these four are
// ignored.
PermissionSet permissionsFromMask(std::uint8_t mask, const VarnikPermissionBits& bits) {
    PermissionSet set;
    const std::pair<SessionPermission, std::uint8_t> pairs[] = {
        {SessionPermission::view, bits.view},
        {SessionPermission::control, bits.control},
        {SessionPermission::clipboard, bits.clipboard},
        {SessionPermission::files, bits.files},
    };
    for (const auto& [permission, bit] : pairs) {
        if ((mask & bit) != 0) {
            set.insert(permission);
        }
    }
    return set;
}

// The inverse of permissionsFromMask for the same `bits`: with 1, 2, 4 and 8, control and files
// give 2 | 8 = 10. A new permission must be added to both tables, or it is silently lost in one
// direction.
std::uint8_t permissionsToMask(PermissionSet permissions, const VarnikPermissionBits& bits) {
    std::uint8_t mask = 0;
    const std::pair<SessionPermission, std::uint8_t> pairs[] = {
        {SessionPermission::view, bits.view},
        {SessionPermission::control, bits.control},
        {SessionPermission::clipboard, bits.clipboard},
        {SessionPermission::files, bits.files},
    };
    for (const auto& [permission, bit] : pairs) {
        if (permissions.contains(permission)) {
            mask |= bit;
        }
    }
    return mask;
}

// One domain event per update of the core; the switch below names every kind, so a new update
// does not compile unnoticed.
static_assert(std::variant_size_v<SessionEvent> == VARNIK_UPDATE_KIND_COUNT);

// Reads only the member of `u` that belongs to the update's kind. Texts and pixels are copied, so
// the event stays valid after the update is gone.
SessionEvent toSessionEvent(const VarnikSessionUpdate& update, const VarnikPermissionBits& bits) {
    const auto& u = update.u;
    switch (VarnikUpdateKind(update.kind)) {
        case VARNIK_UPDATE_PREPARING:
            return SessionPreparing{};
        case VARNIK_UPDATE_NETWORK_INFO:
            return NetworkInfo{text(u.network_info.nat)};
        case VARNIK_UPDATE_INVITE_READY:
            return InviteReady{text(u.invite_ready.code), u.invite_ready.expires_at_unix};
        case VARNIK_UPDATE_ANSWER_READY:
            return AnswerReady{text(u.answer_ready.code)};
        case VARNIK_UPDATE_ANSWER_REJECTED:
            return AnswerRejected{text(u.answer_rejected.reason)};
        case VARNIK_UPDATE_CONNECTING:
            return SessionConnecting{};
        case VARNIK_UPDATE_AWAITING_APPROVAL:
            return AwaitingApproval{text(u.awaiting_approval.peer_name),
                                    text(u.awaiting_approval.sas)};
        case VARNIK_UPDATE_AWAITING_HOST:
            return AwaitingHost{text(u.awaiting_host.peer_name), text(u.awaiting_host.sas)};
        case VARNIK_UPDATE_ACTIVE:
            // The one case that needs `bits`: the core's mask becomes a set, so the rest of the
            // app never sees bit values.
            return SessionActive{text(u.active.peer_name),
                                 permissionsFromMask(u.active.permissions, bits)};
        case VARNIK_UPDATE_TEXT:
            return TextReceived{text(u.text.text)};
        case VARNIK_UPDATE_SCREEN_FRAME:
            return ScreenFrame{bytes(u.screen_frame.jpeg), u.screen_frame.frame_width,
                               u.screen_frame.frame_height, u.screen_frame.x, u.screen_frame.y};
        case VARNIK_UPDATE_SCREEN_IMAGE:
            return ScreenImage{u.screen_image.width, u.screen_image.height,
                               bytes(u.screen_image.rgba)};
        case VARNIK_UPDATE_CLOSED:
            return SessionClosed{optionalText(u.closed.reason), u.closed.peer_unheard};
        case VARNIK_UPDATE_FILE_OFFER:
            return FileOffered{u.file_offer.id, text(u.file_offer.name), u.file_offer.size};
        case VARNIK_UPDATE_FILE_STARTED:
            return FileTransferStarted{u.file_started.id, text(u.file_started.name),
                                       u.file_started.size, u.file_started.outgoing};
        case VARNIK_UPDATE_FILE_PROGRESS:
            return FileTransferProgress{u.file_progress.id, u.file_progress.done};
        case VARNIK_UPDATE_FILE_FINISHED:
            // A null path arrives as no path at all, not as an empty one.
            return FileTransferFinished{u.file_finished.id, optionalText(u.file_finished.path)};
        case VARNIK_UPDATE_FILE_FAILED:
            return FileTransferFailed{u.file_failed.id, text(u.file_failed.reason)};
        case VARNIK_UPDATE_CLIPBOARD_RECEIVED:
            return ClipboardReceived{u.clipboard_received.characters};
        case VARNIK_UPDATE_SCREEN_STOPPED:
            return ScreenStopped{};
        case VARNIK_UPDATE_PEER_SILENT:
            return PeerSilent{u.peer_silent.seconds};
        case VARNIK_UPDATE_PEER_BACK:
            return PeerBack{};
        // Not a real update. It is named so that the switch covers the whole enum without a
        // default label, and it ends in the same fallback as an unknown value.
        case VARNIK_UPDATE_KIND_COUNT:
            break;
    }
    // A kind this app does not know comes from a newer core, which the fingerprint check rules
    // out; end the session view rather than guess.
    return SessionClosed{QStringLiteral("INTERNAL_ERROR")};
}

QString CoreInfoCoreDataSource::coreVersion() {
    return text(api_.core_version());
}

std::unique_ptr<EventSubscription> SessionCoreDataSource::startHost(const QString& deviceName,
                                                                    EventSink sink) {
    return startStream(api_, poster_, std::move(sink), [&](VarnikUpdateFn fn, void* user) {
        // The name, the server texts and their views are locals of this lambda, so they last until
        // host_start returns and no longer.
        const QByteArray name = deviceName.toUtf8();
        const auto servers = defaultStunServers(api_);
        const auto serverViews = views(servers);
        api_.host_start(view(name), serverViews.data(), serverViews.size(), fn, user);
    });
}

std::unique_ptr<EventSubscription> SessionCoreDataSource::startViewer(
    const QString& deviceName, const QString& code, const std::optional<QString>& password,
    PermissionSet requested, EventSink sink) {
    return startStream(api_, poster_, std::move(sink), [&](VarnikUpdateFn fn, void* user) {
        const QByteArray name = deviceName.toUtf8();
        const QByteArray codeUtf8 = code.toUtf8();
        // Kept in its own local even when there is no password, because a view of a temporary
        // would dangle by the time of the call.
        const QByteArray passwordUtf8 = password.value_or(QString()).toUtf8();
        // No password is sent as a null pointer. An empty password is sent as a non-null pointer
        // with length 0, since constData() does not return null, so the two stay distinct.
        const VarnikStr passwordView = password ? view(passwordUtf8) : VarnikStr{nullptr, 0};
        const auto servers = defaultStunServers(api_);
        const auto serverViews = views(servers);
        const std::uint8_t mask = permissionsToMask(requested, api_.permission_bits());
        api_.viewer_start(view(name), serverViews.data(), serverViews.size(), view(codeUtf8),
                          passwordView, mask, fn, user);
    });
}

void SessionCoreDataSource::close(Completion done) {
    // Capturing by reference is fine in this and the methods below: withCompletion runs the lambda
    // before it returns, and only `done` is kept for later.
    withCompletion(poster_, std::move(done),
                   [&](VarnikCompletionFn fn, void* user) { api_.session_close(fn, user); });
}

void SessionCoreDataSource::submitAnswer(const QString& code, Completion done) {
    // Encoded outside the lambda so that the bytes outlive the core call made inside it.
    const QByteArray utf8 = code.toUtf8();
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_submit_answer(view(utf8), fn, user);
    });
}

void SessionCoreDataSource::approve(PermissionSet permissions, Completion done) {
    const std::uint8_t mask = permissionsToMask(permissions, api_.permission_bits());
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_approve(mask, fn, user);
    });
}

void SessionCoreDataSource::reject(Completion done) {
    withCompletion(poster_, std::move(done),
                   [&](VarnikCompletionFn fn, void* user) { api_.session_reject(fn, user); });
}

void SessionCoreDataSource::sendText(const QString& message, Completion done) {
    const QByteArray utf8 = message.toUtf8();
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_send_text(view(utf8), fn, user);
    });
}

void SessionCoreDataSource::sendFile(const QString& path, Completion done) {
    const QByteArray utf8 = path.toUtf8();
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_send_file(view(utf8), fn, user);
    });
}

void SessionCoreDataSource::respondToFile(std::uint32_t id, bool accept, Completion done) {
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_file_respond(id, accept, fn, user);
    });
}

void SessionCoreDataSource::cancelFile(std::uint32_t id, Completion done) {
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_file_cancel(id, fn, user);
    });
}

void SessionCoreDataSource::screenShareStart(Completion done) {
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_screen_share_start(fn, user);
    });
}

void SessionCoreDataSource::screenShareStop(Completion done) {
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_screen_share_stop(fn, user);
    });
}

void SessionCoreDataSource::sendInputEvent(const InputEventDto& event, Completion done) {
    const QByteArray kind = event.kind.toUtf8();
    // Both the struct and the `kind` bytes it points to are locals, lent to the core for the
    // length of the call.
    const VarnikInputEvent c{view(kind), event.x,  event.y,  event.button,
                             event.down, event.dx, event.dy, event.code};
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_send_input_event(&c, fn, user);
    });
}

void SessionCoreDataSource::setAudio(bool enabled, Completion done) {
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_set_audio(enabled, fn, user);
    });
}

bool UnattendedCoreDataSource::isEnabled() {
    return api_.unattended_is_enabled();
}

std::uint32_t UnattendedCoreDataSource::minPasswordLength() {
    return api_.unattended_min_password_length();
}

// Answers directly, without a completion or the poster: null means the password was set, anything
// else is an error code, copied into the failure.
Outcome UnattendedCoreDataSource::setPassword(const QString& password) {
    const QByteArray utf8 = password.toUtf8();
    if (const char* error = api_.unattended_set_password(view(utf8))) {
        return std::unexpected(Failure{QString::fromUtf8(error)});
    }
    return {};
}

Outcome UnattendedCoreDataSource::clearPassword() {
    if (const char* error = api_.unattended_clear_password()) {
        return std::unexpected(Failure{QString::fromUtf8(error)});
    }
    return {};
}

// Filled through the user pointer before list_monitors returns, like the server list above. If the
// core reports no monitors, the list stays empty.
QList<Monitor> MonitorCoreDataSource::listMonitors() {
    QList<Monitor> monitors;
    api_.list_monitors(
        [](void* user, const VarnikMonitor* items, size_t count) {
            auto& out = *static_cast<QList<Monitor>*>(user);
            for (size_t i = 0; i < count; ++i) {
                out.append({items[i].index, items[i].width, items[i].height, items[i].primary});
            }
        },
        &monitors);
    return monitors;
}

// Unlike listMonitors, this gives its outcome later, through `done`.
void MonitorCoreDataSource::selectMonitor(std::uint32_t index, Completion done) {
    withCompletion(poster_, std::move(done), [&](VarnikCompletionFn fn, void* user) {
        api_.session_select_monitor(index, fn, user);
    });
}

}  // namespace varnik::app
