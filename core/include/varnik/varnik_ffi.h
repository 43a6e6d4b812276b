/* The C interface of the Varnik core library (varnik_ffi).
 *
 * Conventions:
 * - Texts are UTF-8. A VarnikStr handed to the library is read during the call only. A VarnikStr
 *   or VarnikBytes handed to a callback is valid during that callback only; texts are also
 *   NUL-terminated. An optional text is absent when its ptr is NULL.
 * - Error results are code texts such as "CONN_LOST" with static storage; NULL means success.
 * - List results are handed to a callback before the call returns. Completions and session
 *   updates run on the library's worker threads, never inside the call that started them; the
 *   updates of one session come in emission order. A callback must not block for long.
 * - No exception and no C++ type crosses this interface.
 * - Every callback may be NULL: a list is then not delivered, an update or a completion not
 *   called. A list argument may be NULL only with a count of 0; a NULL list with a larger count
 *   (and a NULL input event) is refused with "INTERNAL_ERROR": a start delivers a Closed update
 *   with that reason and ends its stream without starting a session, an operation completes
 *   with it without queueing anything.
 */
#ifndef VARNIK_FFI_H
#define VARNIK_FFI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "picture_limits.h"

#if defined(_WIN32)
#if defined(VARNIK_FFI_BUILD)
#define VARNIK_API __declspec(dllexport)
#else
#define VARNIK_API __declspec(dllimport)
#endif
#else
#define VARNIK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarnikStr {
    const char* ptr;
    size_t len;
} VarnikStr;

typedef struct VarnikBytes {
    const uint8_t* ptr;
    size_t len;
} VarnikBytes;

/* ---- core information and sync operations ---- */

/* A fixed number derived from this header; the user interface compares it with the value it was
 * built against and refuses to start on a mismatch. */
VARNIK_API uint32_t varnik_api_fingerprint(void);

/* "0.1.0+proto" */
VARNIK_API VarnikStr varnik_core_version(void);

typedef void (*VarnikStrListFn)(void* user, const VarnikStr* items, size_t count);

/* Three public STUN servers as host:port; delivered to `fn` before the call returns. */
VARNIK_API void varnik_default_stun_servers(VarnikStrListFn fn, void* user);

typedef struct VarnikMonitor {
    uint32_t index;
    VarnikStr name;
    uint32_t width;
    uint32_t height;
    bool primary;
} VarnikMonitor;

typedef void (*VarnikMonitorListFn)(void* user, const VarnikMonitor* items, size_t count);

/* The display outputs in enumeration order, delivered to `fn` before the call returns; empty
 * when enumeration fails. */
VARNIK_API void varnik_list_monitors(VarnikMonitorListFn fn, void* user);

/* The permission bits of a request (`varnik_viewer_start`) and of a grant
 * (`varnik_session_approve`, the `active` update). */
typedef enum VarnikPermission {
    VARNIK_PERMISSION_VIEW = 0x01,
    VARNIK_PERMISSION_CONTROL = 0x02,
    VARNIK_PERMISSION_CLIPBOARD = 0x04,
    VARNIK_PERMISSION_FILES = 0x08,
    VARNIK_PERMISSION_ALL = 0x0F
} VarnikPermission;

typedef struct VarnikPermissionBits {
    uint8_t view;
    uint8_t control;
    uint8_t clipboard;
    uint8_t files;
} VarnikPermissionBits;

VARNIK_API VarnikPermissionBits varnik_permission_bits(void);

VARNIK_API bool varnik_unattended_is_enabled(void);
VARNIK_API uint32_t varnik_unattended_min_password_length(void);
/* NULL, "PASSWORD_TOO_SHORT" or "PASSWORD_STORAGE_FAILED". Hashes the password: takes a moment. */
VARNIK_API const char* varnik_unattended_set_password(VarnikStr password);
/* NULL or "PASSWORD_STORAGE_FAILED". */
VARNIK_API const char* varnik_unattended_clear_password(void);

/* ---- session updates ---- */

/* Every session update once, in kind order: X(KIND, Name, member). KIND completes
 * VARNIK_UPDATE_<KIND>; Name is the update's name; member is its field of `u` below (the empty
 * variants name none that exists). C++ code builds its conversions and variant checks from this
 * list, so a new update is one entry here plus its handling. */
#define VARNIK_UPDATE_LIST(X)                              \
    X(PREPARING, Preparing, preparing)                     \
    X(NETWORK_INFO, NetworkInfo, network_info)             \
    X(INVITE_READY, InviteReady, invite_ready)             \
    X(ANSWER_READY, AnswerReady, answer_ready)             \
    X(ANSWER_REJECTED, AnswerRejected, answer_rejected)    \
    X(CONNECTING, Connecting, connecting)                  \
    X(AWAITING_APPROVAL, AwaitingApproval, awaiting_approval) \
    X(AWAITING_HOST, AwaitingHost, awaiting_host)          \
    X(ACTIVE, Active, active)                              \
    X(TEXT, Text, text)                                    \
    X(SCREEN_FRAME, ScreenFrame, screen_frame)             \
    X(SCREEN_IMAGE, ScreenImage, screen_image)             \
    X(CLOSED, Closed, closed)                              \
    X(FILE_OFFER, FileOffer, file_offer)                   \
    X(FILE_STARTED, FileStarted, file_started)             \
    X(FILE_PROGRESS, FileProgress, file_progress)          \
    X(FILE_FINISHED, FileFinished, file_finished)          \
    X(FILE_FAILED, FileFailed, file_failed)                \
    X(CLIPBOARD_RECEIVED, ClipboardReceived, clipboard_received) \
    X(SCREEN_STOPPED, ScreenStopped, screen_stopped)       \
    X(PEER_SILENT, PeerSilent, peer_silent)                \
    X(PEER_BACK, PeerBack, peer_back)

typedef enum VarnikUpdateKind {
#define VARNIK_UPDATE_KIND_ENTRY(KIND, Name, member) VARNIK_UPDATE_##KIND,
    VARNIK_UPDATE_LIST(VARNIK_UPDATE_KIND_ENTRY)
#undef VARNIK_UPDATE_KIND_ENTRY
    VARNIK_UPDATE_KIND_COUNT
} VarnikUpdateKind;

typedef struct VarnikSessionUpdate {
    uint32_t kind; /* VarnikUpdateKind; selects the member of `u` (none for the empty variants) */
    union {
        struct {
            VarnikStr nat; /* "easy", "hard" or "unknown" */
        } network_info;
        struct {
            VarnikStr code;
            uint32_t expires_at_unix;
        } invite_ready;
        struct {
            VarnikStr code;
        } answer_ready;
        struct {
            VarnikStr reason; /* error code */
        } answer_rejected;
        struct {
            VarnikStr peer_name;
            VarnikStr sas;
        } awaiting_approval;
        struct {
            VarnikStr peer_name;
            VarnikStr sas;
        } awaiting_host;
        struct {
            VarnikStr peer_name;
            uint8_t permissions;
            /* viewer: the host takes typed text (varnik_session_type_text); a host that does
             * not gets text only as key presses (varnik_session_send_input_event) */
            bool peer_takes_text;
        } active;
        struct {
            VarnikStr text;
        } text;
        struct {
            /* the host's values, unchecked: refuse a size that fails varnik_picture_size_ok */
            uint32_t frame_width;
            uint32_t frame_height;
            uint32_t x;
            uint32_t y;
            VarnikBytes jpeg;
        } screen_frame;
        struct {
            uint32_t width;
            uint32_t height;
            VarnikBytes rgba; /* width * height * 4 bytes, RGBA, rows top to bottom; the size
                               * always passes varnik_picture_size_ok */
        } screen_image;
        struct {
            VarnikStr reason; /* absent (ptr NULL) for a normal end, else an error code */
            /* only with "CONN_NAT_TRAVERSAL_FAILED": nothing at all was heard from the host
             * while looking for it (no probe, no datagram from its addresses, no LAN answer):
             * the code was probably used already or the host stopped waiting, and the answer
             * code would not help */
            bool peer_unheard;
        } closed;
        struct {
            uint32_t id;
            VarnikStr name;
            int64_t size;
        } file_offer;
        struct {
            uint32_t id;
            VarnikStr name;
            int64_t size;
            bool outgoing;
        } file_started;
        struct {
            uint32_t id;
            int64_t done;
            int64_t total;
        } file_progress;
        struct {
            uint32_t id;
            bool outgoing;
            VarnikStr path;
        } file_finished;
        struct {
            uint32_t id;
            VarnikStr reason; /* error code */
        } file_failed;
        struct {
            uint32_t characters; /* length of the peer's clipboard text */
        } clipboard_received;
        struct {
            /* whole seconds since anything last arrived from the peer; sent when the silence
             * outlasts what a healthy quiet connection shows, then again as the count grows */
            uint32_t seconds;
        } peer_silent;
    } u;
} VarnikSessionUpdate;

/* One update of a session's stream. `update` is NULL exactly once, as the last call: the stream
 * has ended (right after Closed, or earlier if the session's event source ended) and `user` may
 * be released. Return 0 to keep listening; any other value stops the stream (the end-of-stream
 * call still follows). */
typedef int (*VarnikUpdateFn)(void* user, const VarnikSessionUpdate* update);

/* Completion of an async operation: `error_code` is NULL on success. Called exactly once. */
typedef void (*VarnikCompletionFn)(void* user, const char* error_code);

/* ---- sessions ---- */

/* Start a host session and make it the current session; a previous session is told to close.
 * Never fails: failures arrive as a Closed update with a reason. */
VARNIK_API void varnik_host_start(VarnikStr device_name, const VarnikStr* stun_servers,
                                  size_t stun_server_count, VarnikUpdateFn on_update, void* user);

/* Start a viewer session for `invite_code`. An absent or empty `password` means none.
 * `permissions` is what the viewer asks the host for (VIEW is always added): the host grants no
 * more, and the session never acts on a granted bit that was not asked for. */
VARNIK_API void varnik_viewer_start(VarnikStr device_name, const VarnikStr* stun_servers,
                                    size_t stun_server_count, VarnikStr invite_code,
                                    VarnikStr password, uint8_t permissions,
                                    VarnikUpdateFn on_update, void* user);

/* The folder in which sessions started after this call store the files they receive, created
 * when needed; an absent or empty `folder` means the user's Downloads folder (the default). */
VARNIK_API void varnik_set_download_folder(VarnikStr folder);

/* Session operations act on the current session and fail with "CONN_LOST" when there is none or
 * it has ended. Each completes once its command is queued, not when it is carried out. */
VARNIK_API void varnik_session_submit_answer(VarnikStr answer_code, VarnikCompletionFn done,
                                             void* user);
VARNIK_API void varnik_session_approve(uint8_t permissions, VarnikCompletionFn done, void* user);
VARNIK_API void varnik_session_reject(VarnikCompletionFn done, void* user);
VARNIK_API void varnik_session_send_text(VarnikStr text, VarnikCompletionFn done, void* user);
VARNIK_API void varnik_session_send_file(VarnikStr path, VarnikCompletionFn done, void* user);
VARNIK_API void varnik_session_file_respond(uint32_t transfer_id, bool accept,
                                            VarnikCompletionFn done, void* user);
VARNIK_API void varnik_session_file_cancel(uint32_t transfer_id, VarnikCompletionFn done,
                                           void* user);
VARNIK_API void varnik_session_screen_share_start(VarnikCompletionFn done, void* user);
VARNIK_API void varnik_session_screen_share_stop(VarnikCompletionFn done, void* user);
VARNIK_API void varnik_session_select_monitor(uint32_t monitor_index, VarnikCompletionFn done,
                                              void* user);
/* Sound on or off; it is on when a session starts.
 * Viewer: the host's sound plays here unless turned off. While off, the host's audio streams are
 * refused and what still arrives is not played.
 * Host: while the screen is shared, this device's sound goes to the viewer unless turned off.
 * While off, no sound is captured or sent; turned on during a share, it starts going out.
 * Takes effect also when queued right after varnik_viewer_start or varnik_host_start, before the
 * session is active (a host may choose before it approves). */
VARNIK_API void varnik_session_set_audio(bool enabled, VarnikCompletionFn done, void* user);

typedef struct VarnikInputEvent {
    VarnikStr kind; /* "mouse_move", "mouse_button", "mouse_scroll", "key_down", "key_up" */
    float x;        /* fraction 0…1 of the view's width */
    float y;        /* fraction 0…1 of the view's height */
    uint8_t button; /* 0 left, 1 right, 2 middle */
    bool down;
    float dx;      /* wheel notches */
    float dy;      /* wheel notches, positive = away from the user */
    uint32_t code; /* Windows virtual-key code */
} VarnikInputEvent;

/* An unknown kind becomes a pointer move to (0, 0). */
VARNIK_API void varnik_session_send_input_event(const VarnikInputEvent* event,
                                                VarnikCompletionFn done, void* user);

/* The longest text varnik_session_type_text sends, in bytes of UTF-8. */
#define VARNIK_MAX_TYPED_TEXT_BYTES 16384

/* Viewer: the host types `text` (UTF-8) as these very characters, whatever its keyboard layout;
 * line ends press Enter, tabs Tab. Only for a host whose Active update said peer_takes_text;
 * otherwise, and for an empty or longer text, nothing is sent. */
VARNIK_API void varnik_session_type_text(VarnikStr text, VarnikCompletionFn done, void* user);

/* Queue Close to the current session and empty the slot, whatever the outcome. */
VARNIK_API void varnik_session_close(VarnikCompletionFn done, void* user);

#ifdef __cplusplus
}
#endif

#endif /* VARNIK_FFI_H */
