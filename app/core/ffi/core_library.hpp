#pragma once
// The core library varnik_ffi, loaded at run time: the app never links it, so a missing or
// mismatched library is a start-up failure that the user sees instead of a loader error.

#include <QDir>
#include <QLibrary>
#include <QString>

#include <cstdint>
#include <expected>
#include <memory>

#include <varnik/varnik_ffi.h>

namespace varnik::app {

// Every function of the C interface, resolved from the loaded library.
struct CoreApi {
    decltype(&varnik_api_fingerprint) api_fingerprint;
    decltype(&varnik_core_version) core_version;
    decltype(&varnik_default_stun_servers) default_stun_servers;
    decltype(&varnik_list_monitors) list_monitors;
    decltype(&varnik_permission_bits) permission_bits;
    decltype(&varnik_unattended_is_enabled) unattended_is_enabled;
    decltype(&varnik_unattended_min_password_length) unattended_min_password_length;
    decltype(&varnik_unattended_set_password) unattended_set_password;
    decltype(&varnik_unattended_clear_password) unattended_clear_password;
    decltype(&varnik_host_start) host_start;
    decltype(&varnik_viewer_start) viewer_start;
    decltype(&varnik_session_submit_answer) session_submit_answer;
    decltype(&varnik_session_approve) session_approve;
    decltype(&varnik_session_reject) session_reject;
    decltype(&varnik_session_send_text) session_send_text;
    decltype(&varnik_session_send_file) session_send_file;
    decltype(&varnik_session_file_respond) session_file_respond;
    decltype(&varnik_session_file_cancel) session_file_cancel;
    decltype(&varnik_session_screen_share_start) session_screen_share_start;
    decltype(&varnik_session_screen_share_stop) session_screen_share_stop;
    decltype(&varnik_session_select_monitor) session_select_monitor;
    decltype(&varnik_session_send_input_event) session_send_input_event;
    decltype(&varnik_session_set_audio) session_set_audio;
    decltype(&varnik_set_download_folder) set_download_folder;
    decltype(&varnik_session_close) session_close;
};

// The fingerprint of the C header this app was compiled against.
std::uint32_t builtApiFingerprint();

// The environment variable that names the core library to load instead of the app's own copy
// (for development); it must hold an absolute path.
inline constexpr char coreLibraryVariable[] = "VARNIK_CORE_LIBRARY";

// The absolute path of the core library for the program in `programDir`. `overridePath`, when not
// empty, is the value of VARNIK_CORE_LIBRARY and wins (a relative path is refused). Otherwise the
// copy of the build the program belongs to, else one beside the program, else one in
// ../lib/varnik seen from it; the first that exists. Never the current folder and never the
// loader's own search, where another user may have put a file of that name. The error is a
// sentence for the user.
std::expected<QString, QString> locateCoreLibrary(const QDir& programDir,
                                                  const QString& overridePath);

// The loaded library and its resolved functions. The library stays mapped for the life of the
// process even after this object is gone: the core's worker threads may still run its code.
class CoreLibrary {
  public:
    // Loads `path`, which must be absolute, resolves every function and checks that the
    // library's API fingerprint equals `expectedFingerprint`. The error is a sentence for the user.
    static std::expected<std::unique_ptr<CoreLibrary>, QString> load(
        const QString& path, std::uint32_t expectedFingerprint = builtApiFingerprint());

    const CoreApi& api() const { return api_; }
    QString fileName() const { return fileName_; }

  private:
    CoreLibrary(CoreApi api, QString fileName) : api_(api), fileName_(std::move(fileName)) {}

    CoreApi api_;
    QString fileName_;
};

// What the app does at start-up: locates the core library for the program in `programDir`, with
// VARNIK_CORE_LIBRARY from the environment, and loads it.
std::expected<std::unique_ptr<CoreLibrary>, QString> loadCoreLibrary(const QDir& programDir);

}  // namespace varnik::app
