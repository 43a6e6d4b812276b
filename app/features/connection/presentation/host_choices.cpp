/*
 * Keeps the host's sharing choices as booleans in a QSettings store. Getters read the store on
 * each call and give a default for a key not yet written. Setters compare with that reading first,
 * and only on a difference write, sync and emit the one signal the four properties share.
 */
#include "features/connection/presentation/host_choices.hpp"

namespace varnik::app {

namespace {
const QString shareSoundKey = QStringLiteral("host/shareSound");
const QString allowControlKey = QStringLiteral("host/allowControl");
const QString shareClipboardKey = QStringLiteral("host/shareClipboard");
const QString allowFilesKey = QStringLiteral("host/allowFiles");
}  // namespace

HostChoices::HostChoices(std::unique_ptr<QSettings> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

std::unique_ptr<QSettings> HostChoices::userSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("Varnik"), QStringLiteral("Varnik"));
}

bool HostChoices::shareSound() const {
    return settings_->value(shareSoundKey, true).toBool();
}

void HostChoices::setShareSound(bool share) {
    // An unwritten key compares as its default, so setting true on a fresh store writes nothing
    // and emits nothing.
    if (share == shareSound()) {
        return;
    }
    settings_->setValue(shareSoundKey, share);
    settings_->sync();
    emit changed();
}

bool HostChoices::allowControl() const {
    return settings_->value(allowControlKey, true).toBool();
}

bool HostChoices::shareClipboard() const {
    return settings_->value(shareClipboardKey, false).toBool();
}

bool HostChoices::allowFiles() const {
    return settings_->value(allowFilesKey, true).toBool();
}

void HostChoices::rememberGrant(bool allowControl, bool shareClipboard, bool allowFiles) {
    if (allowControl == this->allowControl() && shareClipboard == this->shareClipboard() &&
        allowFiles == this->allowFiles()) {
        return;
    }
    settings_->setValue(allowControlKey, allowControl);
    settings_->setValue(shareClipboardKey, shareClipboard);
    settings_->setValue(allowFilesKey, allowFiles);
    settings_->sync();
    // Emitted once, after all three keys are written, so a slot never reads half a grant.
    emit changed();
}

}  // namespace varnik::app
