#pragma once
// The monitors of this machine and the one chosen for sharing. UI thread only.

#include <QObject>

#include "features/connection/data/repositories.hpp"

namespace varnik::app {

struct MonitorState {
    QList<Monitor> monitors;  // in the core's order
    std::uint32_t selected = 0;

    bool operator==(const MonitorState&) const = default;
};

class MonitorController : public QObject {
    Q_OBJECT

  public:
    // Reads the monitors at once (see refresh).
    explicit MonitorController(MonitorRepository& repository, QObject* parent = nullptr);

    const MonitorState& state() const { return state_; }

    // Lists the monitors again and selects the primary one (the first flagged), else index 0.
    void refresh();
    // Asks the running session to share monitor `index`; only success changes the selection, and
    // a failure is not reported.
    void select(std::uint32_t index);

  signals:
    void stateChanged();

  private:
    MonitorRepository& repository_;
    MonitorState state_;
};

}  // namespace varnik::app
