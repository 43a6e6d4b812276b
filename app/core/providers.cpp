/*
 * Builds the app's objects on demand and hands out plain pointers to them. A request for a
 * controller pulls in its repository, which pulls in the data source supplied from outside;
 * repositories and controllers are made once, kept in a slot and returned again afterwards. A
 * missing source travels back up the same chain as an error text. The objects belong to Providers
 * or its overrides, so the pointers must not be used after it is gone.
 */
#include "core/providers.hpp"

#include <QSysInfo>

namespace varnik::app {

namespace {

template <typename T>
std::expected<T*, QString> given(const std::shared_ptr<T>& source, const char* provider) {
    // A source is not created here; a null one yields, for instance, "sessionDataSourceProvider
    // must be overridden".
    if (!source) {
        return std::unexpected(
            QStringLiteral("%1 must be overridden").arg(QLatin1String(provider)));
    }
    return source.get();
}

// Makes `slot` from what `dependency` yields on the first successful read; the dependency's
// failure otherwise.
template <typename T, typename D, typename Make>
std::expected<T*, QString> lazily(std::unique_ptr<T>& slot, std::expected<D*, QString> dependency,
                                  Make make) {
    // The caller has already evaluated the dependency, even when the slot is filled; its error
    // matters only while the slot is empty. A failure leaves the slot empty, so a later call tries
    // again.
    if (!slot) {
        if (!dependency) {
            return std::unexpected(dependency.error());
        }
        slot = make(**dependency);
    }
    return slot.get();
}

}  // namespace

// Members are initialised in declaration order, so overrides_ has to be declared before
// deviceName_, which reads it after the move. The machine's host name is used when no name was
// given.
Providers::Providers(ProviderOverrides overrides)
    : overrides_(std::move(overrides)),
      deviceName_(overrides_.deviceName.value_or(QSysInfo::machineHostName())) {}

auto Providers::coreInfoDataSource() -> Read<CoreInfoDataSource> {
    return given(overrides_.coreInfoDataSource, "coreInfoDataSourceProvider");
}

auto Providers::sessionDataSource() -> Read<SessionDataSource> {
    return given(overrides_.sessionDataSource, "sessionDataSourceProvider");
}

auto Providers::unattendedDataSource() -> Read<UnattendedDataSource> {
    return given(overrides_.unattendedDataSource, "unattendedDataSourceProvider");
}

auto Providers::monitorDataSource() -> Read<MonitorDataSource> {
    return given(overrides_.monitorDataSource, "monitorDataSourceProvider");
}

auto Providers::coreInfoRepository() -> Read<CoreInfoRepository> {
    return lazily(coreInfoRepository_, coreInfoDataSource(), [](CoreInfoDataSource& source) {
        return std::make_unique<CoreInfoRepositoryImpl>(source);
    });
}

auto Providers::sessionRepository() -> Read<SessionRepository> {
    return lazily(sessionRepository_, sessionDataSource(), [](SessionDataSource& source) {
        return std::make_unique<SessionRepositoryImpl>(source);
    });
}

auto Providers::unattendedRepository() -> Read<UnattendedRepository> {
    return lazily(unattendedRepository_, unattendedDataSource(), [](UnattendedDataSource& source) {
        return std::make_unique<UnattendedRepositoryImpl>(source);
    });
}

auto Providers::monitorRepository() -> Read<MonitorRepository> {
    return lazily(monitorRepository_, monitorDataSource(), [](MonitorDataSource& source) {
        return std::make_unique<MonitorRepositoryImpl>(source);
    });
}

std::expected<QString, QString> Providers::coreVersion() {
    // Once the repository has answered, its answer is kept and it is not asked again. A failure to
    // get the repository is not stored.
    if (!coreVersion_) {
        auto repository = coreInfoRepository();
        if (!repository) {
            return std::unexpected(repository.error());
        }
        coreVersion_ = (*repository)->coreVersion();
    }
    return *coreVersion_;
}

auto Providers::sessionController() -> Read<SessionController> {
    // The canvas is passed as a raw pointer and, unlike the sources, is not checked for null;
    // overrides_ keeps a given one alive.
    return lazily(sessionController_, sessionRepository(), [this](SessionRepository& repository) {
        return std::make_unique<SessionController>(repository, overrides_.screenCanvas.get(),
                                                   deviceName_);
    });
}

auto Providers::unattendedController() -> Read<UnattendedController> {
    return lazily(unattendedController_, unattendedRepository(),
                  [](UnattendedRepository& repository) {
                      return std::make_unique<UnattendedController>(repository);
                  });
}

auto Providers::monitorController() -> Read<MonitorController> {
    return lazily(monitorController_, monitorRepository(), [](MonitorRepository& repository) {
        return std::make_unique<MonitorController>(repository);
    });
}

}  // namespace varnik::app
