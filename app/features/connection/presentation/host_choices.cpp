#include "features/connection/presentation/host_choices.hpp"

namespace varnik::app {

namespace {
const QString shareSoundKey = QStringLiteral("host/shareSound");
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
    if (share == shareSound()) {
        return;
    }
    settings_->setValue(shareSoundKey, share);
    settings_->sync();
    emit changed();
}

}  // namespace varnik::app
