/*
 * Saves or clears the password through the repository, then lets one shared step turn the outcome
 * into the new state and signal it.
 */
#include "features/connection/presentation/unattended_controller.hpp"

namespace varnik::app {

// The repository is asked only here; afterwards `enabled` follows the outcomes of save and clear.
UnattendedController::UnattendedController(UnattendedRepository& repository, QObject* parent)
    : QObject(parent), repository_(repository), state_{repository.isEnabled(), std::nullopt} {}

std::uint32_t UnattendedController::minPasswordLength() const {
    return repository_.minPasswordLength();
}

void UnattendedController::save(const QString& password) {
    settle(repository_.setPassword(password), true);
}

void UnattendedController::clear() {
    settle(repository_.clearPassword(), false);
}

void UnattendedController::settle(const Outcome& outcome, bool enabledOnSuccess) {
    if (outcome) {
        state_ = {enabledOnSuccess, std::nullopt};
    } else {
        // `enabled` keeps its value: after a failed clear it still reads true if it was true
        // before.
        state_.error = outcome.error().codeOrInternal();
    }
    emit stateChanged();
}

}  // namespace varnik::app
