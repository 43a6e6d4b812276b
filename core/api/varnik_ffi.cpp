// The C interface: converts between C records and the Core API, and keeps exceptions inside.

#include "varnik/varnik_ffi.h"

#include <string>
#include <vector>

#include "api/core_api.hpp"
#include "api/core_info.hpp"
#include "media/capture.hpp"
#include "session/files/file_names.hpp"
#include "session/session_runner.hpp"
#include "session/unattended.hpp"
#include "varnik/varnik_api_fingerprint.h"

namespace {

using varnik::ErrorCode;
using varnik::api::Completion;
using varnik::api::CoreApi;
using varnik::api::UpdateSink;

// Built on the first call and shared by every entry point that needs the core, so a queued command
// reaches the same instance that the start functions used. The language makes this first
// construction thread-safe, and one that throws is tried again at the next call.
CoreApi& core() {
    static CoreApi instance(varnik::session::start_host_session,
                            varnik::session::start_viewer_session);
    return instance;
}

// Copies the bytes, so the result does not depend on the caller's buffer. A null pointer and a
// zero length both give an empty string; a caller for which the two differ must test `ptr` itself,
// as varnik_viewer_start does for the password.
std::string text(VarnikStr s) {
    return s.ptr ? std::string(s.ptr, s.len) : std::string();
}

// `items` must have passed readable_list first: a null list is fine with count 0, as the loop then
// never touches it.
std::vector<std::string> texts(const VarnikStr* items, size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(text(items[i]));
    }
    return out;
}

// No error becomes null, which is how success looks to C. The view's length is lost here, so the
// text behind it must end in a zero byte and outlive the callback.
const char* code_text(std::optional<ErrorCode> code) {
    return code ? varnik::to_text(*code).data() : nullptr;
}

// Captures both pointers by value, because the completion may run after the C call has returned.
// `user` is only carried along and must stay valid until then; a null `done` gives a completion
// that does nothing.
Completion completion(VarnikCompletionFn done, void* user) {
    return [done, user](std::optional<ErrorCode> outcome) {
        if (done != nullptr) {
            done(user, code_text(outcome));
        }
    };
}

// Turns the C result around: 0 from the callback becomes true, anything else false. Without a
// callback each update counts as accepted.
UpdateSink sink(VarnikUpdateFn on_update, void* user) {
    return [on_update, user](const VarnikSessionUpdate* update) {
        return on_update == nullptr || on_update(user, update) == 0;
    };
}

const char* password_outcome(std::expected<void, varnik::session::PasswordError> outcome) {
    return outcome ? nullptr : to_code(outcome.error()).data();
}

// Runs `body`, turning any escaping exception into a failed completion.
template <typename Body>
void guarded(VarnikCompletionFn done, void* user, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        // Calls `done` directly rather than through completion(), so that reporting a failed
        // allocation needs no allocation itself. The function is noexcept, so `done` must not
        // throw.
        if (done != nullptr) {
            done(user, varnik::to_text(ErrorCode::InternalError).data());
        }
    }
}

// Capturing by reference is fine here because guarded runs the body before it returns. Building
// the core and the completion happens inside the body too, so a failure there also reaches `done`.
void queue(varnik::session::SessionCommand command, VarnikCompletionFn done, void* user) noexcept {
    guarded(done, user, [&] { core().queue(std::move(command), completion(done, user)); });
}

// A list pointer the library may read `count` items from.
bool readable_list(const VarnikStr* items, size_t count) {
    // Null with count 0 is an empty list; null with count 3 is refused.
    return items != nullptr || count == 0;
}

}  // namespace

extern "C" {

uint32_t varnik_api_fingerprint(void) {
    return VARNIK_API_FINGERPRINT;
}

VarnikStr varnik_core_version(void) {
    // The view refers to a string literal, so the record stays valid after the return. The size
    // leaves out the terminating zero: 11 for "0.1.0+proto".
    auto version = varnik::api::core_version();
    return VarnikStr{version.data(), version.size()};
}

void varnik_default_stun_servers(VarnikStrListFn fn, void* user) {
    if (fn == nullptr) {
        return;
    }
    try {
        // The records below borrow from these strings, which end with this block; `fn` must copy
        // whatever it wants to keep.
        auto servers = varnik::session::default_stun_servers();
        std::vector<VarnikStr> items;
        for (const auto& server : servers) {
            items.push_back(VarnikStr{server.c_str(), server.size()});
        }
        fn(user, items.data(), items.size());
    } catch (...) {
        // A failure reaches the caller as an empty list, not as an error code.
        fn(user, nullptr, 0);
    }
}

void varnik_list_monitors(VarnikMonitorListFn fn, void* user) {
    if (fn == nullptr) {
        return;
    }
    try {
        // The records point into `monitors`, which lives until `fn` has returned.
        const auto monitors = varnik::media::enumerate_monitors();
        std::vector<VarnikMonitor> items;
        items.reserve(monitors.size());
        for (const auto& monitor : monitors) {
            // The name goes out as pointer and length, so the receiver must not count on a
            // terminating zero.
            items.push_back(VarnikMonitor{static_cast<uint32_t>(monitor.index),
                                          VarnikStr{monitor.name.data(), monitor.name.size()},
                                          monitor.width, monitor.height, monitor.primary});
        }
        fn(user, items.data(), items.size());
    } catch (...) {
        fn(user, nullptr, 0);
    }
}

VarnikPermissionBits varnik_permission_bits(void) {
    // Distinct powers of two, so one number names exactly one set: 5 can only be 1 + 4. The values
    // are assigned by position and depend on the field order of the struct.
    return VarnikPermissionBits{1, 2, 4, 8};
}

bool varnik_unattended_is_enabled(void) {
    try {
        return varnik::session::is_enabled(varnik::session::UnattendedStore::default_store());
    } catch (...) {
        // A store that cannot be read counts as not enabled.
        return false;
    }
}

uint32_t varnik_unattended_min_password_length(void) {
    return static_cast<uint32_t>(varnik::session::unattended_min_password_length);
}

// Null means the password was set, anything else is an error code. An exception is reported with
// the same code as a failed store, since no completion exists to carry it.
const char* varnik_unattended_set_password(VarnikStr password) {
    try {
        return password_outcome(varnik::session::set_password(
            varnik::session::UnattendedStore::default_store(), text(password)));
    } catch (...) {
        return varnik::password_storage_failed_code.data();
    }
}

const char* varnik_unattended_clear_password(void) {
    try {
        return password_outcome(
            varnik::session::clear_password(varnik::session::UnattendedStore::default_store()));
    } catch (...) {
        return varnik::password_storage_failed_code.data();
    }
}

void varnik_host_start(VarnikStr device_name, const VarnikStr* stun_servers,
                       size_t stun_server_count, VarnikUpdateFn on_update, void* user) {
    try {
        // Checked before texts() would read through the pointer. The refusal goes through the
        // update callback, as a start has no completion.
        if (!readable_list(stun_servers, stun_server_count)) {
            core().refuse_start(sink(on_update, user), ErrorCode::InternalError);
            return;
        }
        core().host_start(text(device_name), texts(stun_servers, stun_server_count),
                          sink(on_update, user));
    } catch (...) {
        // Only allocation can fail here; there is no session and therefore no stream to end.
        if (on_update != nullptr) {
            // The null update is the only sign the caller gets here; its return value has no
            // further use.
            on_update(user, nullptr);
        }
    }
}

void varnik_viewer_start(VarnikStr device_name, const VarnikStr* stun_servers,
                         size_t stun_server_count, VarnikStr invite_code, VarnikStr password,
                         uint8_t permissions, VarnikUpdateFn on_update, void* user) {
    try {
        if (!readable_list(stun_servers, stun_server_count)) {
            core().refuse_start(sink(on_update, user), ErrorCode::InternalError);
            return;
        }
        // Keeps "no password" apart from an empty one: a null pointer leaves this unset, while a
        // valid pointer with length 0 gives an empty string.
        std::optional<std::string> pw;
        if (password.ptr != nullptr) {
            pw = text(password);
        }
        core().viewer_start(text(device_name), texts(stun_servers, stun_server_count),
                            text(invite_code), std::move(pw), permissions,
                            sink(on_update, user));
    } catch (...) {
        if (on_update != nullptr) {
            on_update(user, nullptr);
        }
    }
}

void varnik_session_submit_answer(VarnikStr answer_code, VarnikCompletionFn done, void* user) {
    // The command owns a copy of the code, so it can wait in the queue after the caller's buffer
    // is gone. The other commands that carry text do the same.
    queue(varnik::session::command::SubmitAnswer{text(answer_code)}, done, user);
}

void varnik_session_approve(uint8_t permissions, VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::Approve{permissions}, done, user);
}

void varnik_session_reject(VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::Reject{}, done, user);
}

void varnik_session_send_text(VarnikStr message, VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::SendText{text(message)}, done, user);
}

void varnik_session_type_text(VarnikStr text_to_type, VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::TypeText{text(text_to_type)}, done, user);
}

void varnik_session_send_file(VarnikStr path, VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::SendFile{text(path)}, done, user);
}

void varnik_session_file_respond(uint32_t transfer_id, bool accept, VarnikCompletionFn done,
                                 void* user) {
    queue(varnik::session::command::FileRespond{transfer_id, accept}, done, user);
}

void varnik_set_download_folder(VarnikStr folder) {
    try {
        std::optional<std::filesystem::path> path;
        // Null and empty both hand on an unset optional instead of an empty path.
        if (folder.ptr != nullptr && folder.len != 0) {
            path = varnik::session::files::path_from_utf8(std::string_view(folder.ptr, folder.len));
        }
        core().set_download_folder(std::move(path));
    } catch (...) {
        // Only allocation can fail; the folder stays as it was.
    }
}

void varnik_session_file_cancel(uint32_t transfer_id, VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::FileCancel{transfer_id}, done, user);
}

void varnik_session_screen_share_start(VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::ScreenShareStart{}, done, user);
}

void varnik_session_screen_share_stop(VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::ScreenShareStop{}, done, user);
}

void varnik_session_select_monitor(uint32_t monitor_index, VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::SelectMonitor{monitor_index}, done, user);
}

void varnik_session_set_audio(bool enabled, VarnikCompletionFn done, void* user) {
    queue(varnik::session::command::SetAudio{enabled}, done, user);
}

void varnik_session_send_input_event(const VarnikInputEvent* event, VarnikCompletionFn done,
                                     void* user) {
    // Must come before the conversion below, which dereferences the pointer. The refusal takes the
    // completion along, so the caller still hears of it through `done`.
    if (event == nullptr) {
        guarded(done, user,
                [&] { core().refuse(completion(done, user), ErrorCode::InternalError); });
        return;
    }
    // The record is converted during this call, so the queued command carries the converted event
    // and not the caller's pointer.
    queue(varnik::session::command::Input{varnik::api::to_input_event(*event)}, done, user);
}

void varnik_session_close(VarnikCompletionFn done, void* user) {
    // Closing has its own entry in the core and is not queued as a command like the calls above.
    guarded(done, user, [&] { core().close(completion(done, user)); });
}

}  // extern "C"
