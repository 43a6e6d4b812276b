// The active phase with recording features: each message, command and incoming stream reaches
// the feature that claims it, unclaimed ones are logged and dropped, every way of ending stops each
// feature exactly once, a failing feature ends the session with its error, and Closed stays the
// last update.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "session/active_phase.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"

namespace varnik::session {
namespace {

using varnik::testing::run_coroutine;

// What the features saw, in order, across all of them.
using Journal = std::vector<std::string>;

// Claims one message type, one command type and one stream kind; records what it was offered and
// its stop.
template <typename Message, typename Command, StreamKind Kind>
class Recording final : public Feature {
  public:
    Recording(std::string name, Journal& journal, std::optional<SessionError> fail_on_message = {})
        : name_(std::move(name)), journal_(journal), fail_(std::move(fail_on_message)) {}

    asio::awaitable<std::expected<void, SessionError>> start() override {
        journal_.push_back(name_ + " start");
        co_return std::expected<void, SessionError>{};
    }
    asio::awaitable<Claimed> on_message(SessionMessage& message) override {
        if (!std::holds_alternative<Message>(message)) {
            co_return false;
        }
        journal_.push_back(name_ + " message");
        if (fail_) {
            co_return Claimed(std::unexpect, *fail_);
        }
        co_return true;
    }
    asio::awaitable<Claimed> on_command(SessionCommand& command) override {
        if (!std::holds_alternative<Command>(command)) {
            co_return false;
        }
        journal_.push_back(name_ + " command");
        co_return true;
    }
    std::span<const StreamKind> stream_kinds() const override { return kinds_; }
    asio::awaitable<Claimed> on_stream(net::IncomingStream& stream) override {
        if (stream.kind != static_cast<std::uint8_t>(Kind)) {
            co_return false;
        }
        journal_.push_back(name_ + " stream");
        co_return true;
    }
    asio::awaitable<void> stop() override {
        journal_.push_back(name_ + " stop");
        co_return;
    }

  private:
    static constexpr StreamKind kinds_[] = {Kind};
    std::string name_;
    Journal& journal_;
    std::optional<SessionError> fail_;
};

// A vector of move-only inbox items.
template <typename... Items>
std::vector<InboxItem> items(Items&&... item) {
    std::vector<InboxItem> out;
    (out.emplace_back(std::forward<Items>(item)), ...);
    return out;
}

using ScreenLike = Recording<msg::KeyframeRequest, command::ScreenShareStart, StreamKind::Screen>;
using FilesLike = Recording<msg::FileCancel, command::FileCancel, StreamKind::File>;

// A stream the peer opened with kind byte `kind` (never read here).
inbox::StreamOpened opened(std::uint8_t kind) {
    return inbox::StreamOpened{net::IncomingStream{kind, net::RecvStream{}}};
}

// A session core with no network, whose inbox the test fills by hand.
class PhaseBed {
  public:
    PhaseBed()
        : strand_(asio::make_strand(io_)),
          commands_(std::make_shared<CommandChannel>(strand_, command_queue_capacity)),
          events_(std::make_shared<EventChannel>(strand_, 64)),
          core_(strand_, SessionConfig{}, commands_, events_) {}

    // Queues `items` into the inbox, then runs the phase with `features` and the session's end;
    // the outcome the phase returned.
    SessionOutcome run(std::vector<InboxItem> items,
                       std::vector<std::unique_ptr<Feature>> features) {
        for (auto& item : items) {
            EXPECT_TRUE(core_.inbox().channel()->try_send(asio::error_code{}, std::move(item)));
        }
        SessionOutcome outcome(std::nullopt);
        run_coroutine(io_, [&]() -> asio::awaitable<void> {
            ActivePhase phase(core_);
            for (auto& feature : features) {
                phase.add(std::move(feature));
            }
            outcome = co_await phase.run();
            SessionOutcome copy = outcome;
            co_await core_.finish(std::move(copy), "test");
        });
        return outcome;
    }

    // The kinds of the updates emitted, as variant indexes.
    std::vector<std::size_t> update_kinds() {
        std::vector<std::size_t> kinds;
        SessionEvent event;
        while (
            events_->try_receive([&](asio::error_code, SessionEvent e) { event = std::move(e); })) {
            kinds.push_back(event.index());
        }
        return kinds;
    }

    asio::io_context io_;
    asio::any_io_executor strand_;
    std::shared_ptr<CommandChannel> commands_;
    std::shared_ptr<EventChannel> events_;
    SessionCore core_;
    Journal journal_;
};

TEST(ActivePhase, EachItemReachesTheFeatureThatClaimsIt) {
    PhaseBed bed;
    test::LogCapture log;
    std::vector<std::unique_ptr<Feature>> features;
    features.push_back(std::make_unique<ScreenLike>("screen", bed.journal_));
    features.push_back(std::make_unique<FilesLike>("files", bed.journal_));
    auto outcome = bed.run(
        items(inbox::Message{msg::FileCancel{7}}, SessionCommand{command::ScreenShareStart{}},
              opened(2), inbox::Message{msg::KeyframeRequest{}},
              SessionCommand{command::FileCancel{7}}, opened(1),
              inbox::Message{msg::Clipboard{"nobody's"}},  // claimed by neither
              SessionCommand{command::SelectMonitor{1}},   // claimed by neither
              opened(9),                                   // claimed by neither
              SessionCommand{command::Close{}}),
        std::move(features));

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt);  // a local close ends normally
    const Journal expected = {"screen start", "files start",    "files message", "screen command",
                              "files stream", "screen message", "files command", "screen stream",
                              "files stop",   "screen stop"};
    EXPECT_EQ(bed.journal_, expected);
    EXPECT_EQ(log.count("control message not handled; dropped"), 1u);
    EXPECT_EQ(log.count("command does not apply to this session; dropped"), 1u);
    EXPECT_EQ(log.count("incoming stream not taken; dropped"), 1u);
    auto kinds = bed.update_kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), SessionEvent(event::Closed{}).index());
}

TEST(ActivePhase, EveryWayOfEndingStopsEachFeatureOnce) {
    struct Case {
        const char* name;
        std::function<InboxItem()> ending;
        std::optional<ErrorCode> reason;  // of a normal end
        bool error;                       // the session ends with an error instead
    };
    const Case cases[] = {
        {"local close", [] { return InboxItem{SessionCommand{command::Close{}}}; }, std::nullopt,
         false},
        {"commands closed", [] { return InboxItem{inbox::CommandsClosed{}}; }, std::nullopt, false},
        {"peer's Bye",
         [] { return InboxItem{inbox::Message{msg::Bye{ErrorCode::ConnPeerRejected}}}; },
         ErrorCode::ConnPeerRejected, false},
        {"control stream ended", [] { return InboxItem{inbox::ControlEnded{}}; }, std::nullopt,
         true},
        {"side task failed",
         [] { return InboxItem{inbox::FeatureFailed{SessionFailure::ProtocolViolation}}; },
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhaseBed fixture;
        std::vector<std::unique_ptr<Feature>> features;
        features.push_back(std::make_unique<ScreenLike>("screen", fixture.journal_));
        features.push_back(std::make_unique<FilesLike>("files", fixture.journal_));
        // Items after the ending are never looked at.
        auto outcome = fixture.run(items(c.ending(), SessionCommand{command::ScreenShareStart{}}),
                                   std::move(features));
        EXPECT_EQ(outcome.has_value(), !c.error);
        if (outcome) {
            EXPECT_EQ(*outcome, c.reason);
        }
        const Journal expected = {"screen start", "files start", "files stop", "screen stop"};
        EXPECT_EQ(fixture.journal_, expected);
        auto kinds = fixture.update_kinds();
        ASSERT_EQ(kinds.size(), 1u);
        EXPECT_EQ(kinds.back(), SessionEvent(event::Closed{}).index());
    }
}

TEST(ActivePhase, AFailingFeatureEndsTheSessionWithItsError) {
    PhaseBed bed;
    std::vector<std::unique_ptr<Feature>> features;
    features.push_back(std::make_unique<ScreenLike>(
        "screen", bed.journal_, SessionError{SessionFailure::ProtocolViolation}));
    features.push_back(std::make_unique<FilesLike>("files", bed.journal_));
    auto outcome =
        bed.run(items(inbox::Message{msg::KeyframeRequest{}}, SessionCommand{command::Close{}}),
                std::move(features));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(to_code(outcome.error()), to_code(SessionError{SessionFailure::ProtocolViolation}));
    const Journal expected = {"screen start", "files start", "screen message", "files stop",
                              "screen stop"};
    EXPECT_EQ(bed.journal_, expected);
    auto kinds = bed.update_kinds();
    ASSERT_FALSE(kinds.empty());
    auto closed = SessionEvent(event::Closed{}).index();
    EXPECT_EQ(kinds.back(), closed);
}

}  // namespace
}  // namespace varnik::session
