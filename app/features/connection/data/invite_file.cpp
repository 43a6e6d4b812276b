/*
 * Keeps one invite code in a small text file and swaps it whole on each write. A write makes the
 * folder, fills a temporary file beside the target and renames it over the old file, so a failure
 * before the rename leaves the previous code in place. The only state is the two paths fixed at
 * construction.
 */
#include "features/connection/data/invite_file.hpp"

#include <QTemporaryFile>

#include <system_error>

namespace varnik::app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> environmentFolder(const char* name) {
    const QString value = qEnvironmentVariable(name);
    // A variable set to nothing counts as unset, so the search in dataFolder() goes on.
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return fs::path(value.toStdWString());
}

}  // namespace

// folder_ is declared before path_, so it is already set when path_ is built from it.
InviteFile::InviteFile(fs::path folder)
    : folder_(std::move(folder)), path_(folder_ / "invite.txt") {}

std::optional<fs::path> InviteFile::dataFolder() {
    std::optional<fs::path> base = environmentFolder("APPDATA");
    if (!base) {
        base = environmentFolder("XDG_DATA_HOME");
    }
    if (!base) {
        if (auto home = environmentFolder("HOME")) {
            base = *home / ".local" / "share";
        }
    }
    if (!base) {
        return std::nullopt;
    }
    return *base / "Varnik";
}

std::expected<void, QString> InviteFile::write(const QString& code) {
    const QString shown = QString::fromStdWString(path_.wstring());
    const auto failed = [&shown](const QString& why) {
        return std::unexpected(
            QStringLiteral("The invite file %1 could not be written: %2").arg(shown, why));
    };
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) {
        return failed(QString::fromStdString(error.message()));
    }
    // A temporary file is its owner's alone from the start; it becomes the invite file by a
    // rename, which replaces the old one in one step.
    QTemporaryFile temporary(QString::fromStdWString((folder_ / "invite.txt.XXXXXX").wstring()));
    if (!temporary.open()) {
        return failed(temporary.errorString());
    }
    const QByteArray line = code.toUtf8() + '\n';
    // The flush brings a write error, such as a full disk, to light before the old code is
    // replaced.
    if (temporary.write(line) != line.size() || !temporary.flush()) {
        return failed(temporary.errorString());
    }
    temporary.close();
    // Both names are in the same folder. If the rename fails, auto-removal is still on and the
    // temporary file goes with this call.
    fs::rename(fs::path(temporary.fileName().toStdWString()), path_, error);
    if (error) {
        return failed(QString::fromStdString(error.message()));
    }
    // Renamed away: nothing is left for the temporary file to remove.
    temporary.setAutoRemove(false);
    return {};
}

void InviteFile::remove() {
    std::error_code ignored;
    fs::remove(path_, ignored);
}

}  // namespace varnik::app
