/*
 * Holds a snapshot of the monitors and the chosen index, replaced whole by a refresh and patched
 * in one field once the repository confirms a selection.
 */
#include "features/connection/presentation/monitor_controller.hpp"

#include <QPointer>

#include <algorithm>

namespace varnik::app {

namespace {

MonitorState listed(MonitorRepository& repository) {
    MonitorState state{repository.listMonitors(), 0};
    const auto primary = std::find_if(state.monitors.begin(), state.monitors.end(),
                                      [](const Monitor& m) { return m.primary; });
    if (primary != state.monitors.end()) {
        // The monitor's own index field is taken, not its position in the list.
        state.selected = primary->index;
    }
    return state;
}

}  // namespace

MonitorController::MonitorController(MonitorRepository& repository, QObject* parent)
    : QObject(parent), repository_(repository), state_(listed(repository)) {}

void MonitorController::refresh() {
    state_ = listed(repository_);
    emit stateChanged();
}

void MonitorController::select(std::uint32_t index) {
    // The outcome may arrive after the controller is gone; a QPointer turns null then, where a
    // captured this would dangle.
    QPointer<MonitorController> self(this);
    repository_.selectMonitor(index, [self, index](const Outcome& outcome) {
        if (!self || !outcome) {
            return;
        }
        self->state_.selected = index;
        emit self->stateChanged();
    });
}

}  // namespace varnik::app
