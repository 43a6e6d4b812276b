/*
 * Stands in for the core behind the connection feature, so tests can drive it step by step on one
 * thread without a library or a peer. A session command is logged and its completion queued; the
 * test then settles the queue, with success or a planned failure. A start queues nothing: it
 * stores the event sink as a stream, through which the test plays the core's events until the
 * returned subscription is cancelled or destroyed. The monitor and unattended fakes answer within
 * the call instead, and the canvas only counts what reaches it.
 */
#pragma once
// Fakes of the app's data sources: they record every call and hold each completion until the
// test settles it, so tests decide when (and how) the "core" answers.

#include <QStringList>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "features/connection/data/data_sources.hpp"
#include "features/connection/presentation/screen_canvas.hpp"

namespace varnik::app::testing {

class FakeSubscription final : public EventSubscription {
  public:
    explicit FakeSubscription(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    // Dropping the subscription is enough to stop delivery, so code under test that lets go of its
    // handle early silently gets no further events.
    ~FakeSubscription() override { cancel(); }
    void cancel() override { *cancelled_ = true; }

  private:
    // Shared with the FakeStream of the same start. Shared ownership lets the stream still read
    // the flag after the subscription is gone.
    std::shared_ptr<bool> cancelled_;
};

// One started session as the fake sees it: the sink it delivers to until cancelled.
struct FakeStream {
    EventSink sink;
    // Copies of a stream share this flag, so cancelling silences them together.
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);

    // Delivers like the core does: nothing after cancellation.
    void send(const SessionEvent& event) const {
        if (!*cancelled) {
            sink.onEvent(event);
        }
    }
    void fail(const Failure& failure) const {
        if (!*cancelled) {
            sink.onError(failure);
        }
    }
};

class FakeSessionDataSource final : public SessionDataSource {
  public:
    QStringList calls;                    // "close", "sendText hi", ...
    // Keyed by the bare operation name, "sendText" and not "sendText hi". It is looked up when a
    // completion is settled, not when the call is made, and an entry stays in force until the test
    // removes it.
    std::map<QString, Failure> failures;  // operation name → how it fails
    // Operation name and completion, oldest first. Those still here when the fake is destroyed are
    // dropped without being called.
    std::deque<std::pair<QString, Completion>> pending;
    std::vector<FakeStream> streams;  // one per start, oldest first
    QString lastDeviceName;
    std::optional<QString> lastPassword;
    PermissionSet lastRequested;  // what the last viewer start asked the host for
    PermissionSet lastApproved;
    InputEventDto lastInput;
    std::vector<InputEventDto> inputs;  // every input event, oldest first

    // Settles the oldest pending completion; false when none is pending.
    bool completeNext() {
        if (pending.empty()) {
            return false;
        }
        // The entry is moved out and popped before its completion runs, because the completion may
        // call back into this fake and append to the queue, or settle the next entry itself.
        auto [op, done] = std::move(pending.front());
        pending.pop_front();
        const auto failure = failures.find(op);
        if (failure == failures.end()) {
            done(Outcome{});
        } else {
            done(std::unexpected(failure->second));
        }
        return true;
    }
    // Also settles calls made by the completions it runs, so a completion that issues a new
    // command every time would keep this looping.
    void completeAll() {
        while (completeNext()) {
        }
    }
    // The newest start's stream; at least one start must have happened. Another start may
    // reallocate the vector, so don't keep the reference across it.
    const FakeStream& stream() const { return streams.back(); }

    std::unique_ptr<EventSubscription> startHost(const QString& deviceName,
                                                 EventSink sink) override {
        calls << QStringLiteral("startHost");
        lastDeviceName = deviceName;
        return started(std::move(sink));
    }
    std::unique_ptr<EventSubscription> startViewer(const QString& deviceName, const QString& code,
                                                   const std::optional<QString>& password,
                                                   PermissionSet requested,
                                                   EventSink sink) override {
        // Only the code goes into the log, as "startViewer 123" for code "123"; the other
        // arguments are checked through the last... fields.
        calls << QStringLiteral("startViewer ") + code;
        lastDeviceName = deviceName;
        lastPassword = password;
        lastRequested = requested;
        return started(std::move(sink));
    }
    void close(Completion done) override { record(QStringLiteral("close"), {}, std::move(done)); }
    void submitAnswer(const QString& code, Completion done) override {
        record(QStringLiteral("submitAnswer"), code, std::move(done));
    }
    void approve(PermissionSet permissions, Completion done) override {
        lastApproved = permissions;
        record(QStringLiteral("approve"), {}, std::move(done));
    }
    void reject(Completion done) override { record(QStringLiteral("reject"), {}, std::move(done)); }
    void sendText(const QString& text, Completion done) override {
        record(QStringLiteral("sendText"), text, std::move(done));
    }
    void sendFile(const QString& path, Completion done) override {
        record(QStringLiteral("sendFile"), path, std::move(done));
    }
    void respondToFile(std::uint32_t id, bool accept, Completion done) override {
        // Id 6 accepted is logged as "respondToFile 6 accept".
        record(
            QStringLiteral("respondToFile"),
            QString::number(id) + (accept ? QStringLiteral(" accept") : QStringLiteral(" decline")),
            std::move(done));
    }
    void cancelFile(std::uint32_t id, Completion done) override {
        record(QStringLiteral("cancelFile"), QString::number(id), std::move(done));
    }
    void screenShareStart(Completion done) override {
        record(QStringLiteral("screenShareStart"), {}, std::move(done));
    }
    void screenShareStop(Completion done) override {
        record(QStringLiteral("screenShareStop"), {}, std::move(done));
    }
    void sendInputEvent(const InputEventDto& event, Completion done) override {
        lastInput = event;
        inputs.push_back(event);
        // The log gets only the event's kind; the full event is in inputs.
        record(QStringLiteral("sendInputEvent"), event.kind, std::move(done));
    }
    void setAudio(bool enabled, Completion done) override {
        record(QStringLiteral("setAudio"), enabled ? QStringLiteral("on") : QStringLiteral("off"),
               std::move(done));
    }

  private:
    std::unique_ptr<EventSubscription> started(EventSink sink) {
        streams.push_back(FakeStream{std::move(sink)});
        // The stream is stored first so that the subscription can take its flag.
        return std::make_unique<FakeSubscription>(streams.back().cancelled);
    }
    void record(const QString& op, const QString& argument, Completion done) {
        // A null argument, which {} gives, logs the name alone. An empty but non-null text still
        // adds the space, giving "sendText ".
        calls << (argument.isNull() ? op : op + QLatin1Char(' ') + argument);
        pending.emplace_back(op, std::move(done));
    }
};

class FakeMonitorDataSource final : public MonitorDataSource {
  public:
    QList<Monitor> monitors;
    std::optional<Failure> selectFailure;
    std::vector<std::uint32_t> selected;

    QList<Monitor> listMonitors() override { return monitors; }
    void selectMonitor(std::uint32_t index, Completion done) override {
        // Noted before the outcome is decided, so refused selections appear too. The index isn't
        // checked against monitors.
        selected.push_back(index);
        if (selectFailure) {
            done(std::unexpected(*selectFailure));
        } else {
            done(Outcome{});
        }
    }
};

class FakeUnattendedDataSource final : public UnattendedDataSource {
  public:
    bool enabled = false;
    std::optional<Failure> failure;  // how the next set or clear fails
    QStringList passwords;

    bool isEnabled() override { return enabled; }
    // setPassword doesn't apply this limit: a shorter password is recorded and settled like any
    // other.
    std::uint32_t minPasswordLength() override { return 8; }
    Outcome setPassword(const QString& password) override {
        passwords << password;
        return settle(true);
    }
    Outcome clearPassword() override { return settle(false); }

  private:
    // A failure leaves enabled as it was and stays set until the test resets it, so repeated
    // attempts fail alike.
    Outcome settle(bool enable) {
        if (failure) {
            return std::unexpected(*failure);
        }
        enabled = enable;
        return {};
    }
};

class RecordingCanvas final : public ScreenCanvas {
  public:
    int frames = 0;
    int images = 0;
    int clears = 0;

    void apply(const ScreenFrame&) override { ++frames; }
    void applyImage(const ScreenImage&) override { ++images; }
    void clear() override { ++clears; }
};

}  // namespace varnik::app::testing
