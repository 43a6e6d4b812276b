/*
 * Drives the Core API against scripted sessions and checks which commands, configurations and
 * updates pass through it. A command goes from the API into the command channel of a fake session,
 * which answers with an event; the API turns that event into an update for the recorder of the
 * test. A gate holds the fake sessions back, so that a test can fill the queue or start several
 * sessions before any command is read. Further tests call the input and update conversions
 * directly, and the last one runs a real viewer session with an unusable code.
 */
#include "api/core_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "session/session_runner.hpp"
#include "support/update_recorder.hpp"

namespace varnik::api {
namespace {

using testing::CompletionWaiter;
using testing::UpdateRecorder;
namespace ev = session::event;
namespace cmd = session::command;

// Turns an input event into a short text that tests can compare. Floating-point members go through
// std::to_string and so show six decimals, for example 0.25 as 0.250000.
std::string describe(const session::InputEvent& input) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, session::MouseMove>) {
                return "move " + std::to_string(e.x) + " " + std::to_string(e.y);
            } else if constexpr (std::is_same_v<E, session::MouseButton>) {
                return "button " + std::to_string(e.button) + (e.pressed ? " down" : " up");
            } else if constexpr (std::is_same_v<E, session::MouseScroll>) {
                return "scroll " + std::to_string(e.dx) + " " + std::to_string(e.dy);
            } else if constexpr (std::is_same_v<E, session::KeyDown>) {
                return "keydown " + std::to_string(e.code);
            } else {
                // Whatever the branches above leave over lands here, so a new alternative with a
                // code member would be reported as a key release without a compile error.
                return "keyup " + std::to_string(e.code);
            }
        },
        input);
}

// A session that reports every command it receives as an event, so that tests see exactly what
// the Core API queued and in which order. It reads no command before the test opens the gate.
struct EchoSessions {
    // A latch per session: a channel that nobody sends on; closing it releases the waiter.
    using Latch = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    // Guards the three members below, which the starter, open_gate() and the tests all touch.
    std::mutex mutex;
    bool gate_open = false;
    std::vector<std::shared_ptr<Latch>> latches;
    // In start order over both roles, so configs[1] belongs to the second session started, whether
    // host or viewer.
    std::vector<session::SessionConfig> configs;

    // Releases the sessions that exist and, through the flag, those started later. Both happen
    // under the lock that the starter takes too, so no session can register between the two steps
    // and stay blocked.
    void open_gate() {
        std::lock_guard lock(mutex);
        gate_open = true;
        for (auto& latch : latches) {
            latch->close();
        }
    }

    // The returned function keeps a pointer to this object, which therefore has to outlive every
    // CoreApi that was given it.
    SessionStarter starter() {
        return [this](asio::any_io_executor executor, session::SessionConfig config) {
            // Both channels, the latch and the coroutine share one strand, so the coroutine never
            // runs in parallel with itself on a multi-threaded executor.
            auto strand = asio::make_strand(executor);
            auto latch = std::make_shared<Latch>(strand);
            {
                std::lock_guard lock(mutex);
                configs.push_back(config);
                latches.push_back(latch);
                // With the gate already open nobody would come back to close this latch, so the
                // session is released here.
                if (gate_open) {
                    latch->close();
                }
            }
            auto commands =
                std::make_shared<session::CommandChannel>(strand, session::command_queue_capacity);
            auto events =
                std::make_shared<session::EventChannel>(strand, session::event_queue_capacity);
            // The coroutine receives its own shared pointers and no pointer to this object, so the
            // channels and the latch live as long as it runs. The handler drops an exception that
            // ends the coroutine.
            asio::co_spawn(strand, run(commands, events, latch), [](std::exception_ptr) {});
            return session::StartedSession{session::SessionHandle{commands}, events};
        };
    }

    // Waits while the event channel is full. If the channel is closed, the error lands in a local
    // instead of being thrown, so the session simply carries on. The channel is taken by reference
    // and must stay alive across the wait; run() ensures that with its shared pointer.
    static asio::awaitable<void> emit(session::EventChannel& events, session::SessionEvent e) {
        asio::error_code ignored;
        co_await events.async_send(asio::error_code{}, std::move(e),
                                   asio::redirect_error(asio::use_awaitable, ignored));
    }

    // The life of one fake session: it reports Preparing, waits for the gate, answers each command
    // with one event, and reports Closed after a Close command or a failed receive.
    static asio::awaitable<void> run(std::shared_ptr<session::CommandChannel> commands,
                                     std::shared_ptr<session::EventChannel> events,
                                     std::shared_ptr<Latch> latch) {
        co_await emit(*events, ev::Preparing{});
        asio::error_code released;
        // Since the gate opens by closing the channel, this wait is meant to end with an error. It
        // is redirected into a variable because it would otherwise be thrown and end the session.
        co_await latch->async_receive(asio::redirect_error(asio::use_awaitable, released));
        for (;;) {
            asio::error_code ec;
            auto command =
                co_await commands->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            // A closed command channel ends the session in the same way as an explicit Close.
            if (ec || std::holds_alternative<cmd::Close>(command)) {
                break;
            }
            // Named events: GCC 12 mishandles non-trivial temporaries inside co_await
            // expressions.
            session::SessionEvent reply;
            if (auto* text = std::get_if<cmd::SendText>(&command)) {
                reply = ev::Text{text->text};
            } else if (auto* input = std::get_if<cmd::Input>(&command)) {
                reply = ev::Text{describe(input->event)};
            } else if (auto* approve = std::get_if<cmd::Approve>(&command)) {
                // The permissions come back in the Active event, which lets a test see the value
                // that arrived.
                reply = ev::Active{"peer", approve->permissions};
            } else {
                // Commands without a branch of their own are reported by their position in the
                // variant.
                reply = ev::Text{"command " + std::to_string(command.index())};
            }
            co_await emit(*events, std::move(reply));
        }
        // The final event goes out before the command channel is closed, so a full event channel
        // delays the closing until there is room.
        co_await emit(*events, ev::Closed{});
        commands->close();
    }
};

// The sink holds only a reference, so the recorder must live until its stream has ended. The tests
// therefore wait for the end before their recorders go out of scope.
UpdateSink recording(UpdateRecorder& recorder) {
    return [&recorder](const VarnikSessionUpdate* u) { return recorder.on_update(u); };
}

// Adapts a waiter to the completion callback: no error code means success and becomes a null
// pointer, while a code is handed on as its text.
Completion waiting(CompletionWaiter& waiter) {
    return [&waiter](std::optional<ErrorCode> outcome) {
        waiter.complete(outcome ? to_text(*outcome).data() : nullptr);
    };
}

class CoreApiTest : public ::testing::Test {
  protected:
    // Declared before the API and so destroyed after it, which the starters need because they
    // point here. Host and viewer share the one fake, so the sessions of both roles end up in the
    // same lists.
    EchoSessions sessions;
    CoreApi api{sessions.starter(), sessions.starter()};

    // Channels must go before the run time they were made on.
    void TearDown() override {
        // GoogleTest calls TearDown before the members are destroyed, so the API still exists at
        // this point. Left to the destructors, it would go before the latches.
        std::lock_guard lock(sessions.mutex);
        sessions.latches.clear();
    }

    // Makes the asynchronous call blocking: nullopt stands for success, otherwise the text of the
    // error code comes back. The waiter is on the stack and may only go once the completion has
    // run, which wait() sees to.
    std::optional<std::string> queue(session::SessionCommand command) {
        CompletionWaiter waiter;
        api.queue(std::move(command), waiting(waiter));
        return waiter.wait();
    }

    std::optional<std::string> close() {
        CompletionWaiter waiter;
        api.close(waiting(waiter));
        return waiter.wait();
    }
};

TEST_F(CoreApiTest, EveryOperationFailsWithConnLostWithoutSession) {
    const std::vector<session::SessionCommand> commands = {
        cmd::SubmitAnswer{"HA1-X"},
        cmd::Approve{1},
        cmd::Reject{},
        cmd::SendText{"hi"},
        cmd::SendFile{"/tmp/x"},
        cmd::FileRespond{1, true},
        cmd::FileCancel{1},
        cmd::ScreenShareStart{},
        cmd::ScreenShareStop{},
        cmd::SelectMonitor{0},
        cmd::Input{session::KeyDown{65}},
        cmd::SetAudio{false},
    };
    // The command is copied into each call, so its index can still be read for the failure
    // message.
    for (const auto& command : commands) {
        EXPECT_EQ(queue(command), "CONN_LOST") << "command index " << command.index();
    }
    EXPECT_EQ(close(), "CONN_LOST");
}

TEST_F(CoreApiTest, CommandsReachTheSessionInOrderAndCloseEndsTheStream) {
    UpdateRecorder updates;
    // Opened before the start, so the session reads its commands without being held back.
    sessions.open_gate();
    api.host_start("Pc", {}, recording(updates));
    EXPECT_EQ(queue(cmd::SendText{"first"}), std::nullopt);
    EXPECT_EQ(queue(cmd::SendText{""}), std::nullopt);  // empty text is a message too
    EXPECT_EQ(queue(cmd::Approve{0}), std::nullopt);    // passed on unchanged
    EXPECT_EQ(close(), std::nullopt);
    ASSERT_TRUE(updates.wait_for_end());

    auto got = updates.updates();
    // One Preparing, one answer for each of the three commands, and the final Closed.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].kind, VARNIK_UPDATE_PREPARING);
    EXPECT_EQ(got[1].text, "first");
    EXPECT_EQ(got[2].kind, VARNIK_UPDATE_TEXT);
    EXPECT_EQ(got[2].text, "");
    EXPECT_EQ(got[3].kind, VARNIK_UPDATE_ACTIVE);
    EXPECT_EQ(got[3].number, 0);
    EXPECT_EQ(got[4].kind, VARNIK_UPDATE_CLOSED);
    EXPECT_FALSE(got[4].reason.has_value());
    EXPECT_EQ(updates.ends(), 1);

    // The slot is empty now: a second close and any command report a lost connection.
    EXPECT_EQ(close(), "CONN_LOST");
    EXPECT_EQ(queue(cmd::SendText{"late"}), "CONN_LOST");
}

TEST_F(CoreApiTest, CommandsKeepCallOrderWhileWaitingForRoom) {
    UpdateRecorder updates;
    api.host_start("Pc", {}, recording(updates));
    // The session does not read yet, so most of these calls wait for room in the bounded queue.
    constexpr int count = 3 * static_cast<int>(session::command_queue_capacity);
    // Each completion refers to its waiter, so the waiters are allocated one by one; stored
    // directly, they would move whenever the vector grows.
    std::vector<std::unique_ptr<CompletionWaiter>> waiters;
    for (int i = 0; i < count; ++i) {
        waiters.push_back(std::make_unique<CompletionWaiter>());
        api.queue(cmd::SendText{std::to_string(i)}, waiting(*waiters.back()));
    }
    // This has to come before the waits below, because calls that found the queue full cannot
    // complete until the session starts reading.
    sessions.open_gate();
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter->wait(), std::nullopt);
    }
    // One more than the number of commands, for the Preparing update that comes first; text i is
    // therefore found at index 1 + i.
    ASSERT_TRUE(updates.wait_for_count(1 + count));
    auto got = updates.updates();
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(got[1 + i].text, std::to_string(i));
    }
    EXPECT_EQ(close(), std::nullopt);
    EXPECT_TRUE(updates.wait_for_end());
}

TEST_F(CoreApiTest, StartSupersedesThePreviousSession) {
    UpdateRecorder first;
    UpdateRecorder second;
    sessions.open_gate();
    api.host_start("one", {}, recording(first));
    api.host_start("two", {}, recording(second));

    // The first session is told to close: its stream ends after its own updates.
    ASSERT_TRUE(first.wait_for_end());
    auto kinds = first.kinds();
    EXPECT_EQ(kinds.back(), VARNIK_UPDATE_CLOSED);

    EXPECT_EQ(queue(cmd::SendText{"to second"}), std::nullopt);
    // Preparing and the echoed text, which puts the text at index 1.
    ASSERT_TRUE(second.wait_for_count(2));
    EXPECT_EQ(second.updates()[1].text, "to second");
    for (const auto& u : first.updates()) {
        EXPECT_NE(u.text, "to second");
    }
    EXPECT_EQ(close(), std::nullopt);
    EXPECT_TRUE(second.wait_for_end());
}

TEST_F(CoreApiTest, ViewerStartTakesConfigurationAsGiven) {
    UpdateRecorder a;
    UpdateRecorder b;
    UpdateRecorder c;
    api.viewer_start("Pc", {}, " hd1-abc ", std::string(""), 0x02, recording(a));
    api.viewer_start("Pc", {"s:1"}, "code", std::string("secret12"), 0x0D, recording(b));
    // Bits beyond the four permissions are not asked for.
    api.viewer_start("Pc", {}, "code", std::nullopt, 0xF4, recording(c));
    // Until now all three sessions sat at the gate, each with its configuration already recorded
    // by the starter.
    sessions.open_gate();
    // Closes only the third session; the first two were told to close by the starts that replaced
    // them.
    EXPECT_EQ(close(), std::nullopt);
    ASSERT_TRUE(a.wait_for_end());
    ASSERT_TRUE(b.wait_for_end());
    ASSERT_TRUE(c.wait_for_end());
    std::lock_guard lock(sessions.mutex);
    ASSERT_EQ(sessions.configs.size(), 3u);
    EXPECT_EQ(sessions.configs[0].invite_code, " hd1-abc ");
    EXPECT_FALSE(sessions.configs[0].password.has_value());  // empty means absent
    EXPECT_TRUE(sessions.configs[0].stun_servers.empty());   // an empty list stays empty
    EXPECT_EQ(sessions.configs[1].password, "secret12");
    EXPECT_EQ(sessions.configs[1].stun_servers, std::vector<std::string>{"s:1"});
    EXPECT_EQ(sessions.configs[1].device_name, "Pc");
    // These two values are not among the arguments of viewer_start, so they are filled in by the
    // API itself.
    EXPECT_EQ(sessions.configs[1].code_ttl_secs, 600u);
    EXPECT_EQ(sessions.configs[1].max_incoming_size, 4294967296ull);
    // What the viewer asks the host for, view always among it.
    EXPECT_EQ(sessions.configs[0].requested_permissions, 0x03);
    EXPECT_EQ(sessions.configs[1].requested_permissions, 0x0D);
    // 0xF4 keeps only its low four bits, 0x04, and gains the view bit 0x01, which gives 0x05. In
    // the same way 0x02 became 0x03 above, while 0x0D already had the bit.
    EXPECT_EQ(sessions.configs[2].requested_permissions, 0x05);
}

// The download folder applies to sessions started after it was set, of both roles, until it is
// cleared again.
TEST_F(CoreApiTest, DownloadFolderReachesLaterSessions) {
    UpdateRecorder before;
    UpdateRecorder host;
    UpdateRecorder viewer;
    UpdateRecorder cleared;
    api.host_start("Pc", {}, recording(before));
    // Set between two starts: the session before it must show no folder, which proves that the
    // value is read at each start and not applied backwards.
    api.set_download_folder(std::filesystem::path("/srv/incoming"));
    api.host_start("Pc", {}, recording(host));
    api.viewer_start("Pc", {}, "code", std::nullopt, 0x0F, recording(viewer));
    api.set_download_folder(std::nullopt);
    api.host_start("Pc", {}, recording(cleared));
    sessions.open_gate();
    EXPECT_EQ(close(), std::nullopt);
    for (auto* recorder : {&before, &host, &viewer, &cleared}) {
        ASSERT_TRUE(recorder->wait_for_end());
    }
    std::lock_guard lock(sessions.mutex);
    ASSERT_EQ(sessions.configs.size(), 4u);
    EXPECT_FALSE(sessions.configs[0].download_folder.has_value());
    EXPECT_EQ(sessions.configs[1].download_folder, std::filesystem::path("/srv/incoming"));
    EXPECT_EQ(sessions.configs[2].download_folder, std::filesystem::path("/srv/incoming"));
    EXPECT_FALSE(sessions.configs[3].download_folder.has_value());
}

TEST_F(CoreApiTest, StreamEndsWhenTheListenerStops) {
    UpdateRecorder updates;
    // The recorder declines further updates after the first one, which is Preparing.
    updates.stop_after(1);
    sessions.open_gate();
    api.host_start("Pc", {}, recording(updates));
    ASSERT_TRUE(updates.wait_for_end());
    // The session keeps running without a listener and still takes commands.
    EXPECT_EQ(queue(cmd::SendText{"unheard"}), std::nullopt);
    EXPECT_EQ(close(), std::nullopt);
    // Still one: neither the echo of the command nor the final Closed was delivered after the
    // listener had stopped.
    EXPECT_EQ(updates.updates().size(), 1u);
}

TEST(CoreApiInput, DtoKindsConvertToInputEvents) {
    struct Case {
        const char* kind;
        std::string expected;
    };
    // The last three kinds are unknown, the final one only because of its letter case. They become
    // a move to 0, 0 and do not pick up the coordinates 0.25 and 0.75 of the input.
    const Case cases[] = {
        {"mouse_move", "move 0.250000 0.750000"},
        {"mouse_button", "button 1 down"},
        {"mouse_scroll", "scroll -1.000000 2.000000"},
        {"key_down", "keydown 13"},
        {"key_up", "keyup 13"},
        {"mouse_warp", "move 0.000000 0.000000"},
        {"", "move 0.000000 0.000000"},
        {"KEY_DOWN", "move 0.000000 0.000000"},
    };
    for (const auto& c : cases) {
        // All members are filled for every kind, so the expected text also shows which of them the
        // conversion reads.
        VarnikInputEvent dto{{c.kind, std::strlen(c.kind)}, 0.25F, 0.75F, 1, true, -1.0F, 2.0F, 13};
        EXPECT_EQ(describe(to_input_event(dto)), c.expected) << c.kind;
    }
}

TEST(CoreApiUpdates, EventsConvertToTheirUpdates) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    {
        // The event stays in a variable of its own because an update can point into it, as the
        // frame case further down shows; a temporary would leave the pointer dangling.
        session::SessionEvent e = ev::Closed{};
        auto u = to_update(e);
        EXPECT_EQ(u.kind, VARNIK_UPDATE_CLOSED);
        EXPECT_EQ(u.u.closed.reason.ptr, nullptr);  // absent, not an empty text
    }
    {
        session::SessionEvent e = ev::Closed{ErrorCode::ConnTimeout};
        auto u = to_update(e);
        EXPECT_STREQ(u.u.closed.reason.ptr, "CONN_TIMEOUT");
        EXPECT_FALSE(u.u.closed.peer_unheard);
    }
    {
        // The second member says that the peer was never heard and has to reach the update next to
        // the reason.
        session::SessionEvent e = ev::Closed{ErrorCode::ConnNatTraversalFailed, true};
        auto u = to_update(e);
        EXPECT_STREQ(u.u.closed.reason.ptr, "CONN_NAT_TRAVERSAL_FAILED");
        EXPECT_TRUE(u.u.closed.peer_unheard);
    }
    {
        session::SessionEvent silent = ev::PeerSilent{21};
        EXPECT_EQ(to_update(silent).kind, VARNIK_UPDATE_PEER_SILENT);
        EXPECT_EQ(to_update(silent).u.peer_silent.seconds, 21u);
        session::SessionEvent back = ev::PeerBack{};
        EXPECT_EQ(to_update(back).kind, VARNIK_UPDATE_PEER_BACK);
    }
    {
        session::SessionEvent e = ev::NetworkInfo{net::NatType::Hard};
        auto u = to_update(e);
        EXPECT_EQ(u.kind, VARNIK_UPDATE_NETWORK_INFO);
        EXPECT_STREQ(u.u.network_info.nat.ptr, "hard");
    }
    {
        session::SessionEvent e = ev::AnswerRejected{ErrorCode::ConnCodeInvalid};
        EXPECT_STREQ(to_update(e).u.answer_rejected.reason.ptr, "CONN_CODE_INVALID");
    }
    {
        session::SessionEvent e = ev::FileFailed{7, ErrorCode::FileRejected};
        auto u = to_update(e);
        EXPECT_EQ(u.kind, VARNIK_UPDATE_FILE_FAILED);
        EXPECT_EQ(u.u.file_failed.id, 7u);
        EXPECT_STREQ(u.u.file_failed.reason.ptr, "FILE_REJECTED");
    }
    // Sizes are unsigned in events but signed in updates, so larger ones are held at the signed
    // maximum. A plain cast would turn the maximum plus one into a negative size.
    struct SizeCase {
        std::uint64_t in;
        std::int64_t out;
    };
    for (auto c : {SizeCase{0, 0}, SizeCase{static_cast<std::uint64_t>(max), max},
                   SizeCase{static_cast<std::uint64_t>(max) + 1, max},
                   SizeCase{std::numeric_limits<std::uint64_t>::max(), max}}) {
        session::SessionEvent offer = ev::FileOffer{1, "a.bin", c.in};
        EXPECT_EQ(to_update(offer).u.file_offer.size, c.out);
        session::SessionEvent started = ev::FileStarted{1, "a.bin", c.in, true};
        EXPECT_EQ(to_update(started).u.file_started.size, c.out);
        session::SessionEvent progress = ev::FileProgress{1, c.in, c.in};
        EXPECT_EQ(to_update(progress).u.file_progress.done, c.out);
        EXPECT_EQ(to_update(progress).u.file_progress.total, c.out);
    }
    {
        session::SessionEvent e = ev::ScreenFrame{1920, 1080, 0, 128, Bytes{1, 2, 3}};
        auto u = to_update(e);
        const auto& frame = std::get<ev::ScreenFrame>(e);
        EXPECT_EQ(u.u.screen_frame.jpeg.ptr, frame.jpeg.data());  // forwarded, not copied
        EXPECT_EQ(u.u.screen_frame.y, 128u);
    }
    // Every event becomes the update the C header numbers for it.
    const std::pair<session::SessionEvent, std::uint32_t> kinds[] = {
#define VARNIK_EVENT_AND_KIND(KIND, Name, member) {ev::Name{}, VARNIK_UPDATE_##KIND},
        VARNIK_UPDATE_LIST(VARNIK_EVENT_AND_KIND)
#undef VARNIK_EVENT_AND_KIND
    };
    for (const auto& [event, kind] : kinds) {
        EXPECT_EQ(to_update(event).kind, kind);
    }
    // An event type added to the variant but not to the list would escape the loop; the differing
    // counts reveal it.
    EXPECT_EQ(std::size(kinds), std::variant_size_v<session::SessionEvent>);
}

TEST(CoreApiRealSessions, ViewerWithABadCodeEndsBeforeTheNetwork) {
    CoreApi api(session::start_host_session, session::start_viewer_session);
    UpdateRecorder updates;
    auto sink = [&updates](const VarnikSessionUpdate* u) { return updates.on_update(u); };
    api.viewer_start("Pc", {}, "HD1-0", std::nullopt, 0x0F, sink);
    ASSERT_TRUE(updates.wait_for_end());
    auto got = updates.updates();
    // Exactly two updates: the code is refused right after Preparing, with no network information
    // in between.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, VARNIK_UPDATE_PREPARING);
    EXPECT_EQ(got[1].kind, VARNIK_UPDATE_CLOSED);
    EXPECT_EQ(got[1].reason, "CONN_CODE_INVALID");
    // The ended session stays in the slot; commands to it report a lost connection.
    CompletionWaiter waiter;
    api.queue(cmd::SendText{"x"}, waiting(waiter));
    EXPECT_EQ(waiter.wait(), "CONN_LOST");
}

}  // namespace
}  // namespace varnik::api
