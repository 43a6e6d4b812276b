#pragma once
// What the controllers need from the core, as interfaces: one data source per feature area,
// implemented over the core library (core_data_sources.hpp) or by a fake in tests. Data sources
// are used on the UI thread only; their completions and events arrive there too, never inside
// the call that started them.

#include <QList>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "features/connection/domain/session_event.hpp"

namespace varnik::app {

// A failed operation: the error code text, or none when the failure was not a code.
struct Failure {
    std::optional<QString> code;

    // The code to show: "INTERNAL_ERROR" stands for a failure that is not a code.
    QString codeOrInternal() const { return code.value_or(QStringLiteral("INTERNAL_ERROR")); }
};

using Outcome = std::expected<void, Failure>;
using Completion = std::function<void(const Outcome&)>;

// Where a started session's events go, on the UI thread, in the order the session emitted
// them. `onError` reports a failure of the stream itself.
struct EventSink {
    std::function<void(const SessionEvent&)> onEvent;
    std::function<void(const Failure&)> onError;
};

// The listening end of a started session's events. Cancelling (or destroying it) stops delivery
// at once: no event reaches the sink afterwards.
class EventSubscription {
  public:
    virtual ~EventSubscription() = default;
    virtual void cancel() = 0;
};

// One pointer or keyboard event of the screen view, as the core takes it.
struct InputEventDto {
    QString kind;  // "mouse_move", "mouse_button", "mouse_scroll", "key_down", "key_up"
    float x = 0;
    float y = 0;
    std::uint8_t button = 0;
    bool down = false;
    float dx = 0;
    float dy = 0;
    std::uint32_t code = 0;

    bool operator==(const InputEventDto&) const = default;
};

struct Monitor {
    std::uint32_t index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;

    bool operator==(const Monitor&) const = default;
};

class CoreInfoDataSource {
  public:
    virtual ~CoreInfoDataSource() = default;
    virtual QString coreVersion() = 0;
};

class SessionDataSource {
  public:
    virtual ~SessionDataSource() = default;
    virtual std::unique_ptr<EventSubscription> startHost(const QString& deviceName,
                                                         EventSink sink) = 0;
    // `requested`: what the viewer asks the host for; the view is always among it.
    virtual std::unique_ptr<EventSubscription> startViewer(const QString& deviceName,
                                                           const QString& code,
                                                           const std::optional<QString>& password,
                                                           PermissionSet requested,
                                                           EventSink sink) = 0;
    virtual void close(Completion done) = 0;
    virtual void submitAnswer(const QString& code, Completion done) = 0;
    virtual void approve(PermissionSet permissions, Completion done) = 0;
    virtual void reject(Completion done) = 0;
    virtual void sendText(const QString& text, Completion done) = 0;
    virtual void sendFile(const QString& path, Completion done) = 0;
    virtual void respondToFile(std::uint32_t id, bool accept, Completion done) = 0;
    virtual void cancelFile(std::uint32_t id, Completion done) = 0;
    virtual void screenShareStart(Completion done) = 0;
    virtual void screenShareStop(Completion done) = 0;
    virtual void sendInputEvent(const InputEventDto& event, Completion done) = 0;
    // Viewer: whether the host's sound plays here.
    virtual void setAudio(bool enabled, Completion done) = 0;
};

class UnattendedDataSource {
  public:
    virtual ~UnattendedDataSource() = default;
    virtual bool isEnabled() = 0;
    virtual std::uint32_t minPasswordLength() = 0;
    virtual Outcome setPassword(const QString& password) = 0;
    virtual Outcome clearPassword() = 0;
};

class MonitorDataSource {
  public:
    virtual ~MonitorDataSource() = default;
    virtual QList<Monitor> listMonitors() = 0;
    virtual void selectMonitor(std::uint32_t index, Completion done) = 0;
};

}  // namespace varnik::app
