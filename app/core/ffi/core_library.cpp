/*
 * Finds the core library on disk, loads it into the process and turns its exported C functions
 * into a table of typed pointers. Control runs one way: loadCoreLibrary picks an absolute path,
 * load maps that file, resolves the symbols and compares the fingerprint, and a CoreLibrary comes
 * out only when all of this succeeded. A failing step returns a sentence through std::expected and
 * ends the chain, so callers never hold a half-filled table.
 */
#include "core/ffi/core_library.hpp"

#include <QFileInfo>

#if defined(_WIN32)
#include <windows.h>

#include <string>
#endif

#include <varnik/varnik_api_fingerprint.h>

namespace varnik::app {

namespace {

// Fn is deduced from the field passed in, so the cast gives the pointer the signature declared in
// the header. A symbol lookup matches by name alone and cannot confirm that signature; the
// fingerprint check in load is what ties the two together.
template <typename Fn>
bool resolve(QLibrary& library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(library.resolve(name));
    return out != nullptr;
}

// Resolves every function; the name of the first missing one on failure.
std::expected<CoreApi, QString> resolveAll(QLibrary& library) {
    CoreApi api{};
    struct Entry {
        const char* name;
        bool ok;
    };
    // Each entry names one function of the C interface and resolves it into its field.
#define VARNIK_ENTRY(fn) \
    { "varnik_" #fn, resolve(library, "varnik_" #fn, api.fn) }
    // A braced list is evaluated in order, so api is filled in before the loop below looks at the
    // results. VARNIK_ENTRY(host_start) looks up "varnik_host_start" and stores it in
    // api.host_start. A function added to CoreApi needs its line here too; without one its field
    // stays null from the value initialisation and nothing reports it.
    const Entry entries[] = {
        VARNIK_ENTRY(api_fingerprint),
        VARNIK_ENTRY(core_version),
        VARNIK_ENTRY(default_stun_servers),
        VARNIK_ENTRY(list_monitors),
        VARNIK_ENTRY(permission_bits),
        VARNIK_ENTRY(unattended_is_enabled),
        VARNIK_ENTRY(unattended_min_password_length),
        VARNIK_ENTRY(unattended_set_password),
        VARNIK_ENTRY(unattended_clear_password),
        VARNIK_ENTRY(host_start),
        VARNIK_ENTRY(viewer_start),
        VARNIK_ENTRY(session_submit_answer),
        VARNIK_ENTRY(session_approve),
        VARNIK_ENTRY(session_reject),
        VARNIK_ENTRY(session_send_text),
        VARNIK_ENTRY(session_send_file),
        VARNIK_ENTRY(session_file_respond),
        VARNIK_ENTRY(session_file_cancel),
        VARNIK_ENTRY(session_screen_share_start),
        VARNIK_ENTRY(session_screen_share_stop),
        VARNIK_ENTRY(session_select_monitor),
        VARNIK_ENTRY(session_send_input_event),
        VARNIK_ENTRY(session_set_audio),
        VARNIK_ENTRY(set_download_folder),
        VARNIK_ENTRY(session_close),
    };
#undef VARNIK_ENTRY
    for (const Entry& entry : entries) {
        if (!entry.ok) {
            return std::unexpected(QString::fromLatin1(entry.name));
        }
    }
    return api;
}

// Eight lower-case hex digits padded with zeros, so 0x1a2b reads 00001a2b.
QString hex(std::uint32_t value) {
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

}  // namespace

std::uint32_t builtApiFingerprint() {
    return VARNIK_API_FINGERPRINT;
}

std::expected<QString, QString> locateCoreLibrary(const QDir& programDir,
                                                  const QString& overridePath) {
    // An override is not checked for existence, and nothing falls back to the other places: a path
    // to a missing file surfaces later as a load error.
    if (!overridePath.isEmpty()) {
        if (!QDir::isAbsolutePath(overridePath)) {
            return std::unexpected(
                QStringLiteral("%1 must name the core library by an absolute path, not \"%2\".")
                    .arg(QLatin1String(coreLibraryVariable), overridePath));
        }
        return QDir::cleanPath(overridePath);
    }
    // Made absolute first because load refuses relative paths. For a program in /opt/app/bin the
    // last candidate starts with /opt/app/bin/../lib/varnik/, which cleanPath shortens to
    // /opt/app/lib/varnik/.
    const QDir program(programDir.absolutePath());
    const QString fileName = QStringLiteral(VARNIK_FFI_FILE_NAME);
    const QString candidates[] = {
        // The build this program belongs to.
        program.filePath(QStringLiteral(VARNIK_FFI_FROM_PROGRAM_DIR "/") + fileName),
        // Installed: beside the program (Windows), or in the library folder next to its own.
        program.filePath(fileName),
        program.filePath(QStringLiteral("../lib/varnik/") + fileName),
    };
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) {
            return QDir::cleanPath(candidate);
        }
    }
    return std::unexpected(
        QStringLiteral("The core library %1 was not found next to the app in %2 (%3 names "
                       "another one).")
            .arg(fileName, program.path(), QLatin1String(coreLibraryVariable)));
}

std::expected<std::unique_ptr<CoreLibrary>, QString> CoreLibrary::load(
    const QString& path, std::uint32_t expectedFingerprint) {
    // A bare or relative name would be looked up in the loader's folders or the current one.
    if (!QDir::isAbsolutePath(path)) {
        return std::unexpected(
            QStringLiteral("The core library could not be loaded: %1 is not an absolute path.")
                .arg(path));
    }
#if defined(_WIN32)
    // By its full path, with what it needs from its own folder and the system's alone (never
    // the current folder or PATH); QLibrary below then takes the module already loaded.
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    if (::LoadLibraryExW(native.c_str(), nullptr,
                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32) ==
        nullptr) {
        return std::unexpected(
            QStringLiteral("The core library could not be loaded: %1 (Windows error %2).")
                .arg(path)
                .arg(::GetLastError()));
    }
#endif
    // QLibrary's destructor does not unload, so the resolved function pointers stay valid after
    // this local object is gone.
    QLibrary library(path);
    if (!library.load()) {
        return std::unexpected(
            QStringLiteral("The core library could not be loaded: %1").arg(library.errorString()));
    }
    auto api = resolveAll(library);
    if (!api) {
        return std::unexpected(QStringLiteral("The core library %1 lacks the function %2.")
                                   .arg(library.fileName(), api.error()));
    }
    // Called before any other core function: if the library was built from a different header, the
    // remaining pointers could have the wrong signatures, and calling through them would be
    // undefined behaviour.
    const std::uint32_t fingerprint = api->api_fingerprint();
    if (fingerprint != expectedFingerprint) {
        return std::unexpected(
            QStringLiteral("The core library %1 does not match this app (API fingerprint %2, "
                           "expected %3).")
                .arg(library.fileName(), hex(fingerprint), hex(expectedFingerprint)));
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<CoreLibrary>(new CoreLibrary(*api, library.fileName()));
}

std::expected<std::unique_ptr<CoreLibrary>, QString> loadCoreLibrary(const QDir& programDir) {
    // An unset variable reads as an empty string, which locateCoreLibrary treats as no override.
    const auto path =
        locateCoreLibrary(programDir, qEnvironmentVariable(coreLibraryVariable));
    if (!path) {
        return std::unexpected(path.error());
    }
    return CoreLibrary::load(*path);
}

}  // namespace varnik::app
