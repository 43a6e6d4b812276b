/*
 * Lets QML read and drive two controllers. The getters take the controller's current state on each
 * call and keep no copy, and every stateChanged is passed on as changed, so bindings read again.
 * Calls from QML go the other way, straight to the controller, except that a negative monitor
 * index is dropped.
 */
#include "features/connection/presentation/host_tools_view_models.hpp"

#include <QVariantMap>

#include "core/l10n/messages.hpp"

namespace varnik::app {

UnattendedViewModel::UnattendedViewModel(UnattendedController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
    connect(&controller_, &UnattendedController::stateChanged, this, &UnattendedViewModel::changed);
}

QString UnattendedViewModel::errorText() const {
    const auto& error = controller_.state().error;
    return error ? passwordErrorText(*error, controller_.minPasswordLength()) : QString();
}

MonitorViewModel::MonitorViewModel(MonitorController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
    connect(&controller_, &MonitorController::stateChanged, this, &MonitorViewModel::changed);
}

QVariantList MonitorViewModel::monitors() const {
    QVariantList list;
    for (const Monitor& monitor : controller_.state().monitors) {
        list.append(QVariantMap{{QStringLiteral("index"), monitor.index},
                                {QStringLiteral("width"), monitor.width},
                                {QStringLiteral("height"), monitor.height},
                                {QStringLiteral("primary"), monitor.primary}});
    }
    return list;
}

void MonitorViewModel::select(int index) {
    // A negative index must stop here: the cast would turn -1 into 4294967295.
    if (index >= 0) {
        controller_.select(std::uint32_t(index));
    }
}

}  // namespace varnik::app
