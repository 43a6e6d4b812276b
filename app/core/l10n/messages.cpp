/*
 * Turns error codes and byte counts into texts for the user. The password lookup handles its own
 * two codes and hands the rest to the session lookup, which scans a constant table and ends in a
 * generic sentence carrying the raw code. Translation happens at each call, not when the table is
 * built, so a text follows whichever catalogue is installed at that moment; a string already
 * returned does not change.
 */
#include "core/l10n/messages.hpp"

#include <QCoreApplication>

namespace varnik::app {

namespace {

// The text is the English source string and doubles as the lookup key, so rewording it without
// updating the catalogues brings back the English sentence.
struct ErrorText {
    const char* code;
    const char* text;
};

// Looked up in this order; codes not listed (the password, capture, input and codec codes and
// "UNKNOWN" among them) fall back to the generic text.
constexpr ErrorText errorTexts[] = {
    {"CONN_CODE_INVALID", QT_TRANSLATE_NOOP("SessionError", "The code is wrong or incomplete.")},
    {"CONN_CODE_EXPIRED",
     QT_TRANSLATE_NOOP("SessionError", "The code has expired; get a new one.")},
    {"CONN_CODE_USED", QT_TRANSLATE_NOOP("SessionError", "This code has already been used.")},
    {"CONN_VERSION_INCOMPATIBLE",
     QT_TRANSLATE_NOOP("SessionError", "The two app versions are not compatible.")},
    {"CONN_TIMEOUT", QT_TRANSLATE_NOOP("SessionError", "The other side did not answer in time.")},
    {"CONN_NAT_TRAVERSAL_FAILED",
     QT_TRANSLATE_NOOP("SessionError",
                       "A direct connection is not possible on this network. Use a virtual "
                       "network (such as Radmin VPN) or give the answer code to the host.")},
    {"CONN_PEER_REJECTED", QT_TRANSLATE_NOOP("SessionError", "The host rejected the request.")},
    {"CONN_PEER_BUSY", QT_TRANSLATE_NOOP("SessionError", "The host is in another session.")},
    {"CONN_IDENTITY_MISMATCH",
     QT_TRANSLATE_NOOP("SessionError",
                       "The other side does not match the code; it may have been tampered with.")},
    {"CONN_LOST", QT_TRANSLATE_NOOP("SessionError", "The connection was lost.")},
    {"FILE_REJECTED", QT_TRANSLATE_NOOP("SessionError", "The other side declined the file.")},
    {"FILE_TOO_LARGE",
     QT_TRANSLATE_NOOP("SessionError", "The file is larger than the allowed size.")},
    {"FILE_HASH_MISMATCH",
     QT_TRANSLATE_NOOP("SessionError", "The file arrived damaged and was discarded.")},
    {"FILE_NAME_INVALID", QT_TRANSLATE_NOOP("SessionError", "The file name is not allowed.")},
    {"FILE_PERMISSION_DENIED",
     QT_TRANSLATE_NOOP("SessionError", "File transfer is not allowed in this session.")},
    {"FILE_CANCELLED", QT_TRANSLATE_NOOP("SessionError", "The transfer was cancelled.")},
    {"FILE_IO", QT_TRANSLATE_NOOP("SessionError", "The file could not be read or saved.")},
    {"FILE_TRANSFER_FAILED", QT_TRANSLATE_NOOP("SessionError", "The file transfer failed.")},
    {"INTERNAL_ERROR", QT_TRANSLATE_NOOP("SessionError", "An internal error occurred.")},
};

QString oneDecimal(double value) {
    return QString::number(value, 'f', 1);
}

}  // namespace

QString sessionErrorText(const QString& code) {
    for (const ErrorText& entry : errorTexts) {
        if (code == QLatin1String(entry.code)) {
            // QT_TRANSLATE_NOOP only marked the text for extraction under the context
            // "SessionError"; the same context has to be given here or the lookup misses.
            return QCoreApplication::translate("SessionError", entry.text);
        }
    }
    return QCoreApplication::translate("SessionError", "Unknown error (%1)").arg(code);
}

QString passwordErrorText(const QString& code, std::uint32_t minimum) {
    if (code == QLatin1String("PASSWORD_TOO_SHORT")) {
        return QCoreApplication::translate("PasswordError", "Use at least %1 characters.")
            .arg(minimum);
    }
    if (code == QLatin1String("PASSWORD_STORAGE_FAILED")) {
        return QCoreApplication::translate("PasswordError", "The password could not be saved.");
    }
    return sessionErrorText(code);
}

QString formatFileSize(std::int64_t bytes) {
    // Negative counts also end here and print as bytes.
    if (bytes < 1024) {
        return QCoreApplication::translate("FileSize", "%1 B").arg(bytes);
    }
    double value = double(bytes) / 1024;
    // The limit is tested before rounding: 1536 bytes give 1.5 KB, while 1048575 bytes give
    // 1023.999, which still counts as KB and prints as 1024.0 KB.
    if (value < 1024) {
        return QCoreApplication::translate("FileSize", "%1 KB").arg(oneDecimal(value));
    }
    value /= 1024;
    if (value < 1024) {
        return QCoreApplication::translate("FileSize", "%1 MB").arg(oneDecimal(value));
    }
    // GB is the largest unit, so from here the number just grows: 1099511627776 bytes print as
    // 1024.0 GB.
    return QCoreApplication::translate("FileSize", "%1 GB").arg(oneDecimal(value / 1024));
}

}  // namespace varnik::app
