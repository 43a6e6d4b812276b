/*
 * Puts one thin layer of interfaces between the callers and the data sources, so that callers
 * depend on abstract classes alone. A call goes straight through: arguments are passed on
 * unchanged, sinks and completions are moved along, and results come back as the source gave them.
 * The layer has no state, cache, lock or error handling of its own, so the threading and ordering
 * rules of the data sources hold here as well.
 */
#pragma once
// The repositories the controllers talk to. Each implementation holds its data source and
// forwards to it; only the data-source layer knows the core library.

#include "features/connection/data/data_sources.hpp"

namespace varnik::app {

// Separate from the session interface, so the version can be read without a session.
class CoreInfoRepository {
  public:
    virtual ~CoreInfoRepository() = default;
    virtual QString coreVersion() = 0;
};

// The start calls return the listening end of the event stream, while the other calls report
// through a completion. The methods mirror SessionDataSource one for one, so a change to a
// signature there has to be made here and in the implementation too.
class SessionRepository {
  public:
    virtual ~SessionRepository() = default;
    // The caller must keep the returned subscription for as long as it wants events, because
    // destroying it stops delivery at once.
    virtual std::unique_ptr<EventSubscription> startHost(const QString& deviceName,
                                                         EventSink sink) = 0;
    // `requested`: what the viewer asks the host for; the view is always among it.
    virtual std::unique_ptr<EventSubscription> startViewer(const QString& deviceName,
                                                           const QString& code,
                                                           const std::optional<QString>& password,
                                                           PermissionSet requested,
                                                           EventSink sink) = 0;
    // Distinct from cancelling the subscription, which only ends the delivery of events to the
    // sink.
    virtual void close(Completion done) = 0;
    virtual void submitAnswer(const QString& code, Completion done) = 0;
    virtual void approve(PermissionSet permissions, Completion done) = 0;
    virtual void reject(Completion done) = 0;
    virtual void sendText(const QString& text, Completion done) = 0;
    virtual void sendFile(const QString& path, Completion done) = 0;
    // `id` is the one carried by the FileOffered event that is being answered.
    virtual void respondToFile(std::uint32_t id, bool accept, Completion done) = 0;
    virtual void cancelFile(std::uint32_t id, Completion done) = 0;
    virtual void screenShareStart(Completion done) = 0;
    virtual void screenShareStop(Completion done) = 0;
    virtual void sendInputEvent(const InputEventDto& event, Completion done) = 0;
    // Viewer: whether the host's sound plays here.
    virtual void setAudio(bool enabled, Completion done) = 0;
};

// These calls answer directly with a value or an Outcome and take no completion, so the caller has
// the result when they return.
class UnattendedRepository {
  public:
    virtual ~UnattendedRepository() = default;
    virtual bool isEnabled() = 0;
    virtual std::uint32_t minPasswordLength() = 0;
    virtual Outcome setPassword(const QString& password) = 0;
    virtual Outcome clearPassword() = 0;
};

// Listing returns its result at once, while selecting reports later through `done`.
class MonitorRepository {
  public:
    virtual ~MonitorRepository() = default;
    virtual QList<Monitor> listMonitors() = 0;
    virtual void selectMonitor(std::uint32_t index, Completion done) = 0;
};

class CoreInfoRepositoryImpl final : public CoreInfoRepository {
  public:
    explicit CoreInfoRepositoryImpl(CoreInfoDataSource& source) : source_(source) {}
    QString coreVersion() override { return source_.coreVersion(); }

  private:
    // A reference, not an owner: the data source must outlive this object. The same holds for the
    // other implementations below.
    CoreInfoDataSource& source_;
};

// Does not look at session state: calling a method at the wrong moment is left for the data source
// to answer through `done`.
class SessionRepositoryImpl final : public SessionRepository {
  public:
    explicit SessionRepositoryImpl(SessionDataSource& source) : source_(source) {}

    std::unique_ptr<EventSubscription> startHost(const QString& deviceName,
                                                 EventSink sink) override {
        // The sink holds two std::function objects, so it is moved on to spare copying what they
        // capture.
        return source_.startHost(deviceName, std::move(sink));
    }
    std::unique_ptr<EventSubscription> startViewer(const QString& deviceName, const QString& code,
                                                   const std::optional<QString>& password,
                                                   PermissionSet requested,
                                                   EventSink sink) override {
        // An absent password stays absent here and is not turned into an empty one.
        return source_.startViewer(deviceName, code, password, requested, std::move(sink));
    }
    void close(Completion done) override { source_.close(std::move(done)); }
    void submitAnswer(const QString& code, Completion done) override {
        source_.submitAnswer(code, std::move(done));
    }
    void approve(PermissionSet permissions, Completion done) override {
        source_.approve(permissions, std::move(done));
    }
    void reject(Completion done) override { source_.reject(std::move(done)); }
    void sendText(const QString& text, Completion done) override {
        source_.sendText(text, std::move(done));
    }
    void sendFile(const QString& path, Completion done) override {
        source_.sendFile(path, std::move(done));
    }
    void respondToFile(std::uint32_t id, bool accept, Completion done) override {
        source_.respondToFile(id, accept, std::move(done));
    }
    void cancelFile(std::uint32_t id, Completion done) override {
        source_.cancelFile(id, std::move(done));
    }
    void screenShareStart(Completion done) override { source_.screenShareStart(std::move(done)); }
    void screenShareStop(Completion done) override { source_.screenShareStop(std::move(done)); }
    void sendInputEvent(const InputEventDto& event, Completion done) override {
        source_.sendInputEvent(event, std::move(done));
    }
    void setAudio(bool enabled, Completion done) override {
        source_.setAudio(enabled, std::move(done));
    }

  private:
    SessionDataSource& source_;
};

class UnattendedRepositoryImpl final : public UnattendedRepository {
  public:
    explicit UnattendedRepositoryImpl(UnattendedDataSource& source) : source_(source) {}
    bool isEnabled() override { return source_.isEnabled(); }
    std::uint32_t minPasswordLength() override { return source_.minPasswordLength(); }
    // A failure is handed back as it is, so the caller sees the code the source gave.
    Outcome setPassword(const QString& password) override { return source_.setPassword(password); }
    Outcome clearPassword() override { return source_.clearPassword(); }

  private:
    UnattendedDataSource& source_;
};

class MonitorRepositoryImpl final : public MonitorRepository {
  public:
    explicit MonitorRepositoryImpl(MonitorDataSource& source) : source_(source) {}
    QList<Monitor> listMonitors() override { return source_.listMonitors(); }
    void selectMonitor(std::uint32_t index, Completion done) override {
        source_.selectMonitor(index, std::move(done));
    }

  private:
    MonitorDataSource& source_;
};

}  // namespace varnik::app
