#pragma once
// The app's dependency container: one shared instance per provider, made on first read. The
// data sources have no default: start-up gives the ones over the core library, tests give
// fakes, and reading one that was not given fails with "<name> must be overridden". Everything
// built on a missing data source fails with that same message.

#include <QString>

#include <expected>
#include <memory>
#include <optional>

#include "features/connection/data/repositories.hpp"
#include "features/connection/presentation/monitor_controller.hpp"
#include "features/connection/presentation/screen_canvas.hpp"
#include "features/connection/presentation/session_controller.hpp"
#include "features/connection/presentation/unattended_controller.hpp"

namespace varnik::app {

struct ProviderOverrides {
    std::shared_ptr<CoreInfoDataSource> coreInfoDataSource;
    std::shared_ptr<SessionDataSource> sessionDataSource;
    std::shared_ptr<UnattendedDataSource> unattendedDataSource;
    std::shared_ptr<MonitorDataSource> monitorDataSource;
    std::optional<QString> deviceName;           // default: this machine's host name
    std::shared_ptr<ScreenCanvas> screenCanvas;  // none: screen events only mark hasScreen
};

class Providers {
  public:
    template <typename T>
    using Read = std::expected<T*, QString>;

    explicit Providers(ProviderOverrides overrides);
    Providers(const Providers&) = delete;
    Providers& operator=(const Providers&) = delete;

    Read<CoreInfoDataSource> coreInfoDataSource();
    Read<SessionDataSource> sessionDataSource();
    Read<UnattendedDataSource> unattendedDataSource();
    Read<MonitorDataSource> monitorDataSource();

    Read<CoreInfoRepository> coreInfoRepository();
    Read<SessionRepository> sessionRepository();
    Read<UnattendedRepository> unattendedRepository();
    Read<MonitorRepository> monitorRepository();

    // The core library's version, read once.
    std::expected<QString, QString> coreVersion();
    QString deviceName() const { return deviceName_; }

    Read<SessionController> sessionController();
    Read<UnattendedController> unattendedController();
    Read<MonitorController> monitorController();

  private:
    // Declared in dependency order, so the controllers go first and the data sources last.
    ProviderOverrides overrides_;
    QString deviceName_;
    std::unique_ptr<CoreInfoRepository> coreInfoRepository_;
    std::unique_ptr<SessionRepository> sessionRepository_;
    std::unique_ptr<UnattendedRepository> unattendedRepository_;
    std::unique_ptr<MonitorRepository> monitorRepository_;
    std::optional<std::expected<QString, QString>> coreVersion_;
    std::unique_ptr<SessionController> sessionController_;
    std::unique_ptr<UnattendedController> unattendedController_;
    std::unique_ptr<MonitorController> monitorController_;
};

}  // namespace varnik::app
