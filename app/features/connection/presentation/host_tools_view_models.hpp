#pragma once
// The host screen's two tools as QML reads them: unattended access and the monitor choice. Each
// wraps its controller, which must outlive it. UI thread only.

#include <QObject>
#include <QString>
#include <QVariantList>

#include "features/connection/presentation/monitor_controller.hpp"
#include "features/connection/presentation/unattended_controller.hpp"

namespace varnik::app {

class UnattendedViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    // The password message for the last failure; empty while there is none.
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

  public:
    explicit UnattendedViewModel(UnattendedController& controller, QObject* parent = nullptr);

    bool enabled() const { return controller_.state().enabled; }
    bool hasError() const { return controller_.state().error.has_value(); }
    QString errorText() const;

    Q_INVOKABLE void save(const QString& password) { controller_.save(password); }
    Q_INVOKABLE void clear() { controller_.clear(); }

  signals:
    void changed();

  private:
    UnattendedController& controller_;
};

class MonitorViewModel : public QObject {
    Q_OBJECT
    // Maps with "index", "width", "height" and "primary", in the core's order.
    Q_PROPERTY(QVariantList monitors READ monitors NOTIFY changed)
    Q_PROPERTY(int selected READ selected NOTIFY changed)

  public:
    explicit MonitorViewModel(MonitorController& controller, QObject* parent = nullptr);

    QVariantList monitors() const;
    int selected() const { return int(controller_.state().selected); }

    Q_INVOKABLE void refresh() { controller_.refresh(); }
    Q_INVOKABLE void select(int index);

  signals:
    void changed();

  private:
    MonitorController& controller_;
};

}  // namespace varnik::app
