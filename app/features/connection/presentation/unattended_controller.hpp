#pragma once
// Unattended access: whether a password is stored, and the error of the last change. UI thread.

#include <QObject>

#include <optional>

#include "features/connection/data/repositories.hpp"

namespace varnik::app {

struct UnattendedState {
    bool enabled = false;          // a password is stored
    std::optional<QString> error;  // code of the last failed save or clear

    bool operator==(const UnattendedState&) const = default;
};

class UnattendedController : public QObject {
    Q_OBJECT

  public:
    explicit UnattendedController(UnattendedRepository& repository, QObject* parent = nullptr);

    const UnattendedState& state() const { return state_; }
    std::uint32_t minPasswordLength() const;

    // Stores `password` as typed. Blocks while the core hashes it.
    void save(const QString& password);
    void clear();

  signals:
    void stateChanged();

  private:
    void settle(const Outcome& outcome, bool enabledOnSuccess);

    UnattendedRepository& repository_;
    UnattendedState state_;
};

}  // namespace varnik::app
