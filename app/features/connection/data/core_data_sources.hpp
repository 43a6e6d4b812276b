#pragma once
// The data sources over the core library: the only code of the app that calls the C interface.
// Every call is made on the UI thread; completions and updates come back on the core's worker
// threads, are copied there and posted to the UI thread in order.

#include <memory>

#include "core/ffi/core_library.hpp"
#include "core/ffi/ui_poster.hpp"
#include "features/connection/data/data_sources.hpp"

namespace varnik::app {

// Permission set and mask through the core's permission bits.
PermissionSet permissionsFromMask(std::uint8_t mask, const VarnikPermissionBits& bits);
std::uint8_t permissionsToMask(PermissionSet permissions, const VarnikPermissionBits& bits);

// One update of the C interface as a domain event, every byte copied. `bits` converts the
// permission mask of Active.
SessionEvent toSessionEvent(const VarnikSessionUpdate& update, const VarnikPermissionBits& bits);

class CoreInfoCoreDataSource final : public CoreInfoDataSource {
  public:
    explicit CoreInfoCoreDataSource(const CoreApi& api) : api_(api) {}
    QString coreVersion() override;

  private:
    CoreApi api_;
};

class SessionCoreDataSource final : public SessionDataSource {
  public:
    SessionCoreDataSource(const CoreApi& api, std::shared_ptr<UiPoster> poster)
        : api_(api), poster_(std::move(poster)) {}

    std::unique_ptr<EventSubscription> startHost(const QString& deviceName,
                                                 EventSink sink) override;
    std::unique_ptr<EventSubscription> startViewer(const QString& deviceName, const QString& code,
                                                   const std::optional<QString>& password,
                                                   PermissionSet requested,
                                                   EventSink sink) override;
    void close(Completion done) override;
    void submitAnswer(const QString& code, Completion done) override;
    void approve(PermissionSet permissions, Completion done) override;
    void reject(Completion done) override;
    void sendText(const QString& text, Completion done) override;
    void sendFile(const QString& path, Completion done) override;
    void respondToFile(std::uint32_t id, bool accept, Completion done) override;
    void cancelFile(std::uint32_t id, Completion done) override;
    void screenShareStart(Completion done) override;
    void screenShareStop(Completion done) override;
    void sendInputEvent(const InputEventDto& event, Completion done) override;
    void setAudio(bool enabled, Completion done) override;

  private:
    CoreApi api_;
    std::shared_ptr<UiPoster> poster_;
};

class UnattendedCoreDataSource final : public UnattendedDataSource {
  public:
    explicit UnattendedCoreDataSource(const CoreApi& api) : api_(api) {}
    bool isEnabled() override;
    std::uint32_t minPasswordLength() override;
    Outcome setPassword(const QString& password) override;
    Outcome clearPassword() override;

  private:
    CoreApi api_;
};

class MonitorCoreDataSource final : public MonitorDataSource {
  public:
    MonitorCoreDataSource(const CoreApi& api, std::shared_ptr<UiPoster> poster)
        : api_(api), poster_(std::move(poster)) {}
    QList<Monitor> listMonitors() override;
    void selectMonitor(std::uint32_t index, Completion done) override;

  private:
    CoreApi api_;
    std::shared_ptr<UiPoster> poster_;
};

}  // namespace varnik::app
