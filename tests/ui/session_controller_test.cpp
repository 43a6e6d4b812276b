// SessionController, MonitorController, UnattendedController and the provider container, against
// fake data sources whose completions the tests settle by hand.

#include <gtest/gtest.h>

#include "core/providers.hpp"
#include "fake_data_sources.hpp"
#include "features/connection/data/core_data_sources.hpp"

namespace varnik::app {
namespace {

using testing::FakeSessionDataSource;
using testing::FakeStream;
using testing::RecordingCanvas;

// Drives a SessionController the way a user interface would and plays the core's side of the
// session through a fake source. Starting a session opens a stream into which a test sends events,
// while commands such as a close or a text stay pending until completeAll settles them, with a
// failure if the failures map names that command. Splitting the two lets a test look at the state
// both before and after an answer arrives. The fixture's providers own the wiring, and state(),
// the canvas counters and the change counter show the outcome. The container, monitor and
// unattended tests at the end build their own Providers instead of using the fixture.
class SessionControllerTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so source and canvas must stay declared before
    // providers, which takes them, and providers before controller, which refers to an object
    // obtained from it. The first dereference unwraps the provider's result and the second follows
    // the pointer inside.
    SessionControllerTest()
        : source(std::make_shared<FakeSessionDataSource>()),
          canvas(std::make_shared<RecordingCanvas>()),
          providers({.sessionDataSource = source,
                     .deviceName = QStringLiteral("test-device"),
                     .screenCanvas = canvas}),
          controller(**providers.sessionController()) {
        QObject::connect(&controller, &SessionController::stateChanged, [this] { ++changes; });
    }

    // A host session that reached the active phase.
    void activeHost() {
        // Works from idle and from a closed session alike, since neither needs a close first.
        // Called while a session runs, the start would wait for that session's close and the event
        // below would go to the old stream.
        controller.startHost();
        source->stream().send(SessionActive{QStringLiteral("Viewer"), {SessionPermission::view}});
        // A fatal assertion in a helper leaves the helper alone, so the calling test carries on
        // after a failure here.
        ASSERT_EQ(controller.state().phase, SessionPhase::active);
    }

    // Hands out a reference, so a test that wants to compare with an earlier state has to copy it
    // before the next event.
    const SessionState& state() const { return controller.state(); }

    std::shared_ptr<FakeSessionDataSource> source;
    std::shared_ptr<RecordingCanvas> canvas;
    Providers providers;
    SessionController& controller;
    // Counts stateChanged signals since the fixture was built. Starting a session moves it too, so
    // tests save the value first and compare against that.
    int changes = 0;
};

TEST_F(SessionControllerTest, StartHostFromIdleListensWithoutClosing) {
    controller.startHost();
    // Comparing the whole list, not just its last entry, is what proves that no close went out
    // before the start.
    EXPECT_EQ(source->calls, QStringList{QStringLiteral("startHost")});
    EXPECT_EQ(source->lastDeviceName, QStringLiteral("test-device"));
    EXPECT_EQ(state().role, SessionRole::host);
    EXPECT_EQ(state().phase, SessionPhase::preparing);
    EXPECT_EQ(canvas->clears, 1);

    source->stream().send(InviteReady{QStringLiteral("HD1code")});
    EXPECT_EQ(state().phase, SessionPhase::waitingForViewer);
    EXPECT_EQ(state().inviteCode, QStringLiteral("HD1code"));
}

TEST_F(SessionControllerTest, StartViewerTrimsTheCodeButNotThePassword) {
    controller.startViewer(QStringLiteral("\n  HD1abc \n"), QStringLiteral(" secret "));
    EXPECT_EQ(source->calls.last(), QStringLiteral("startViewer HD1abc"));
    EXPECT_EQ(source->lastPassword, QStringLiteral(" secret "));
    EXPECT_EQ(state().role, SessionRole::viewer);

    // The first viewer session is still open. Without this reset and the completion of its close,
    // the second start would be held back and lastPassword would still be the one from the first
    // call.
    controller.reset();
    source->completeAll();
    controller.startViewer(QStringLiteral("HD1abc"), QString());
    EXPECT_FALSE(source->lastPassword) << "an empty password means none";
}

// The viewer asks for the view and control always, and for the clipboard and files only as its
// user chose; by default the clipboard is not asked for.
TEST_F(SessionControllerTest, StartViewerAsksForWhatTheUserChose) {
    using P = SessionPermission;
    struct Case {
        const char* name;
        // An empty choice takes the call that leaves both arguments out, so the first case checks
        // the default arguments themselves and not a copy of their values.
        std::optional<std::pair<bool, bool>> choice;  // clipboard, files; none: the defaults
        PermissionSet requested;
    };
    const Case cases[] = {
        {"defaults", std::nullopt, PermissionSet{P::view, P::control, P::files}},
        {"clipboard and files", std::pair{true, true},
         PermissionSet{P::view, P::control, P::clipboard, P::files}},
        {"clipboard only", std::pair{true, false}, PermissionSet{P::view, P::control, P::clipboard}},
        {"neither", std::pair{false, false}, PermissionSet{P::view, P::control}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.choice) {
            controller.startViewer(QStringLiteral("HD1"), QString(), c.choice->first,
                                   c.choice->second);
        } else {
            controller.startViewer(QStringLiteral("HD1"), QString());
        }
        // From the second case on, the previous case's session is still running and the new start
        // waits for its close. Settling the pending work must therefore come before lastRequested
        // is read, or the previous case's set would be compared.
        source->completeAll();
        EXPECT_EQ(source->lastRequested, c.requested);
    }
}

TEST_F(SessionControllerTest, StartingAgainClosesTheRunningSessionFirst) {
    controller.startHost();
    source->stream().send(InviteReady{QStringLiteral("HD1old")});

    controller.startHost();
    EXPECT_EQ(source->calls.last(), QStringLiteral("close"));
    ASSERT_EQ(source->streams.size(), 1u) << "the new session waits for the close";

    // Until the close is done, the old stream still counts.
    const FakeStream& old = source->streams.front();
    // The new start has been requested but not made, so this event belongs to the session being
    // replaced and still moves the state to closed. The start that follows must then get from
    // closed to preparing.
    old.send(SessionClosed{});
    EXPECT_EQ(state().phase, SessionPhase::closed);

    // Completing the close releases the waiting start: a second stream opens, the first is
    // cancelled, and the state begins afresh, which is why the old invite code is gone.
    source->completeAll();
    ASSERT_EQ(source->streams.size(), 2u);
    EXPECT_TRUE(*source->streams.front().cancelled);
    EXPECT_EQ(state().phase, SessionPhase::preparing);
    EXPECT_FALSE(state().inviteCode);
}

// Each row pairs a command with the name under which the fake looks up its failure. The two must
// agree: with a wrong name the command would succeed and the session would stay active.
TEST_F(SessionControllerTest, AFailedCommandClosesTheSessionWithItsCode) {
    struct Case {
        const char* op;
        std::function<void(SessionController&)> run;
    };
    const Case cases[] = {
        {"submitAnswer", [](SessionController& c) { c.submitAnswer(QStringLiteral(" HA1 ")); }},
        {"approve", [](SessionController& c) { c.approve(true, true, true); }},
        {"reject", [](SessionController& c) { c.reject(); }},
        {"sendFile", [](SessionController& c) { c.sendFile(QStringLiteral("/tmp/f")); }},
        {"cancelFile", [](SessionController& c) { c.cancelFile(3); }},
        {"screenShareStop", [](SessionController& c) { c.screenShareStop(); }},
        {"sendInputEvent",
         [](SessionController& c) { c.sendInputEvent({.kind = QStringLiteral("key_down")}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Replaces the whole map, so one row's failure does not carry over into the next. The
        // start inside activeHost is not affected, because its name is not in the map.
        source->failures = {{QString::fromLatin1(c.op), Failure{QStringLiteral("CONN_LOST")}}};
        activeHost();
        c.run(controller);
        EXPECT_EQ(state().phase, SessionPhase::active) << "nothing changes before the answer";
        source->completeAll();
        EXPECT_EQ(state().phase, SessionPhase::closed);
        EXPECT_EQ(state().errorCode, QStringLiteral("CONN_LOST"));
    }
    // The first row passed the answer with a space on both sides, so finding it without them shows
    // that submitAnswer trims.
    EXPECT_TRUE(source->calls.contains(QStringLiteral("submitAnswer HA1")));
}

TEST_F(SessionControllerTest, AFailureWithoutACodeBecomesInternalError) {
    // A Failure built without a code still has to give the state an error code, so that a closed
    // session can tell a failure from an ordinary end.
    source->failures = {{QStringLiteral("reject"), Failure{}}};
    activeHost();
    controller.reject();
    source->completeAll();
    EXPECT_EQ(state().errorCode, QStringLiteral("INTERNAL_ERROR"));
}

TEST_F(SessionControllerTest, AStreamErrorClosesTheSession) {
    controller.startHost();
    // No command is pending here. An error on the stream is enough to end the session, and its
    // code is taken over as it stands.
    source->stream().fail(Failure{QStringLiteral("CONN_TIMEOUT")});
    EXPECT_EQ(state().phase, SessionPhase::closed);
    EXPECT_EQ(state().errorCode, QStringLiteral("CONN_TIMEOUT"));
}

TEST_F(SessionControllerTest, SendTextTrimsSkipsBlanksAndListsTheMessageAfterTheCommand) {
    activeHost();
    // Taken after activeHost, whose start and activation have already changed the state. That
    // helper leaves nothing pending either, so an empty queue below means the blank text was
    // dropped before it became a command.
    const int before = changes;
    controller.sendText(QStringLiteral("   "));
    EXPECT_EQ(source->pending.size(), 0u);
    EXPECT_EQ(changes, before);

    source->failures = {{QStringLiteral("sendText"), Failure{QStringLiteral("CONN_LOST")}}};
    controller.sendText(QStringLiteral("  hi there \n"));
    EXPECT_EQ(source->calls.last(), QStringLiteral("sendText hi there"));
    EXPECT_TRUE(state().messages.isEmpty()) << "listed once the command is done";
    source->completeAll();
    // The message is listed although its command failed and closed the session. The failure does
    // not remove it, and closing keeps the message list.
    EXPECT_EQ(state().phase, SessionPhase::closed);
    ASSERT_EQ(state().messages.size(), 1);
    EXPECT_EQ(state().messages[0], (ChatMessage{QStringLiteral("hi there"), true}));
}

TEST_F(SessionControllerTest, ApproveGrantsTheViewAndEachChosenPermission) {
    activeHost();
    using P = SessionPermission;
    struct Case {
        bool control, clipboard, files;
        PermissionSet granted;
    };
    const Case cases[] = {
        {false, false, false, PermissionSet{P::view}},
        {true, false, false, PermissionSet{P::view, P::control}},
        {false, true, false, PermissionSet{P::view, P::clipboard}},
        {false, false, true, PermissionSet{P::view, P::files}},
        {true, true, true, PermissionSet{P::view, P::control, P::clipboard, P::files}},
    };
    for (const auto& c : cases) {
        // The granted set is recorded when the command is issued, so it can be read without
        // settling the answer. The view is in the set even when all three arguments are false.
        controller.approve(c.control, c.clipboard, c.files);
        EXPECT_EQ(source->lastApproved, c.granted)
            << c.control << " " << c.clipboard << " " << c.files;
    }

    // With the core's bits these are the masks 1 and 15.
    const VarnikPermissionBits bits{1, 2, 4, 8};
    EXPECT_EQ(permissionsToMask(PermissionSet{SessionPermission::view}, bits), 1);
    // Relies on the last row of the table granting everything: 1 + 2 + 4 + 8 = 15. A row added
    // after it with fewer permissions would change lastApproved and break this check.
    EXPECT_EQ(permissionsToMask(source->lastApproved, bits), 15);
}

TEST_F(SessionControllerTest, DecliningRemovesTheRowEvenWhenTheCommandFails) {
    activeHost();
    source->stream().send(FileOffered{2, QStringLiteral("a.txt"), 10});
    source->stream().send(FileOffered{4, QStringLiteral("b.txt"), 10});

    // Answers the second offer first, so that handling the rows by position instead of by id would
    // show up later.
    controller.respondToFile(4, true);
    source->completeAll();
    EXPECT_EQ(state().transfers.size(), 2) << "accepting keeps the row";

    source->failures = {{QStringLiteral("respondToFile"), Failure{QStringLiteral("CONN_LOST")}}};
    controller.respondToFile(2, false);
    EXPECT_EQ(state().transfers.size(), 2) << "removed once the command is done";
    source->completeAll();
    // Transfer 2 is gone and transfer 4 remains, while the failed command has also closed the
    // session. Removing the row and reporting the error both happen; neither replaces the other.
    ASSERT_EQ(state().transfers.size(), 1);
    EXPECT_EQ(state().transfers[0].id, 4u);
    EXPECT_EQ(state().phase, SessionPhase::closed);
    EXPECT_EQ(source->calls.last(), QStringLiteral("respondToFile 2 decline"));
}

TEST_F(SessionControllerTest, DismissRemovesTheRowWithoutTheCore) {
    activeHost();
    source->stream().send(FileTransferFailed{7, QStringLiteral("FILE_IO")});
    // Counted after activeHost, so the start it issued is included and any further entry would
    // come from the dismissal.
    const auto calls = source->calls.size();
    controller.dismissFile(7);
    EXPECT_TRUE(state().transfers.isEmpty());
    EXPECT_EQ(source->calls.size(), calls);
}

TEST_F(SessionControllerTest, ScreenSharingFollowsTheCommandOutcome) {
    activeHost();
    controller.screenShareStart();
    EXPECT_FALSE(state().screenSharing);
    source->completeAll();
    EXPECT_TRUE(state().screenSharing);
    // The flag is turned on and off by successful completions, not by the calls, so it does not
    // claim a share that the core has yet to confirm.
    controller.screenShareStop();
    source->completeAll();
    EXPECT_FALSE(state().screenSharing);

    source->failures = {
        {QStringLiteral("screenShareStart"), Failure{QStringLiteral("CAPTURE_UNAVAILABLE")}}};
    controller.screenShareStart();
    source->completeAll();
    // The earlier share was stopped first, so the flag is false going in and a failed start must
    // leave it so. The same failure ends the session, as with the other commands.
    EXPECT_FALSE(state().screenSharing);
    EXPECT_EQ(state().phase, SessionPhase::closed);
    EXPECT_EQ(state().errorCode, QStringLiteral("CAPTURE_UNAVAILABLE"));
}

TEST_F(SessionControllerTest, OnlyTheFirstScreenEventChangesTheState) {
    controller.startViewer(QStringLiteral("HD1"), QString());
    // Saved after the start, which changes the state by itself. The four pictures that follow,
    // three frames and one image, may add just one change in total.
    const int before = changes;
    for (int i = 0; i < 3; ++i) {
        source->stream().send(ScreenFrame{QByteArray("jpeg"), 8, 8, 0, 0});
    }
    // An image counts as a picture just as a frame does, but by now hasScreen is already true, so
    // it goes to the canvas without another state change.
    source->stream().send(ScreenImage{1, 1, QByteArray(4, '\0')});
    EXPECT_TRUE(state().hasScreen);
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(canvas->frames, 3) << "every picture still reaches the canvas";
    EXPECT_EQ(canvas->images, 1);
}

TEST_F(SessionControllerTest, AStoppedShareClearsThePictureUntilTheNextOne) {
    controller.startViewer(QStringLiteral("HD1"), QString());
    source->stream().send(SessionActive{QStringLiteral("Host"), {SessionPermission::view}});
    EXPECT_FALSE(state().hasScreen);
    EXPECT_FALSE(state().screenStopped) << "not shared yet is not stopped";
    source->stream().send(ScreenImage{1, 1, QByteArray(4, '\0')});
    // Starting the viewer has already cleared the canvas, so the check is for one more clear than
    // before and not for a fixed total.
    const int clears = canvas->clears;

    source->stream().send(ScreenStopped{});
    EXPECT_FALSE(state().hasScreen);
    EXPECT_TRUE(state().screenStopped);
    EXPECT_EQ(canvas->clears, clears + 1) << "the last picture is not left standing";

    // A new picture is what ends the stopped state; no separate event announces that sharing has
    // resumed. It sets hasScreen and resets screenStopped together.
    source->stream().send(ScreenFrame{QByteArray("jpeg"), 8, 8, 0, 0});
    EXPECT_TRUE(state().hasScreen);
    EXPECT_FALSE(state().screenStopped);
    EXPECT_EQ(canvas->frames, 1);
}

TEST_F(SessionControllerTest, CtrlAltDelIsSixKeyEventsInOrder) {
    controller.startViewer(QStringLiteral("HD1"), QString());
    controller.sendCtrlAltDel();
    std::vector<std::pair<QString, std::uint32_t>> sent;
    // All six events are there without any completion being settled, so they are issued back to
    // back and do not wait for one another.
    for (const InputEventDto& e : source->inputs) {
        sent.emplace_back(e.kind, e.code);
    }
    // The codes are the Windows virtual keys for Ctrl (17), Alt (18) and Delete (46). Keys are
    // released in the reverse of the order they were pressed, so both modifiers are still down
    // when Delete goes down and up.
    const std::vector<std::pair<QString, std::uint32_t>> expected = {
        {QStringLiteral("key_down"), 17}, {QStringLiteral("key_down"), 18},
        {QStringLiteral("key_down"), 46}, {QStringLiteral("key_up"), 46},
        {QStringLiteral("key_up"), 18},   {QStringLiteral("key_up"), 17}};
    EXPECT_EQ(sent, expected);
}

TEST_F(SessionControllerTest, MuteReachesTheCoreAndHoldsForTheSession) {
    controller.startViewer(QStringLiteral("HD1"), QString());
    EXPECT_TRUE(state().audioEnabled) << "sound plays by default";
    controller.setAudioEnabled(false);
    EXPECT_EQ(source->calls.last(), QStringLiteral("setAudio off"));
    EXPECT_TRUE(state().audioEnabled) << "changed once the core took the command";
    source->completeAll();
    EXPECT_FALSE(state().audioEnabled);
    // Becoming active fills in session details but must not bring the sound back, since the user
    // may mute while the connection is still being made.
    source->stream().send(SessionActive{QStringLiteral("Host"), {SessionPermission::view}});
    EXPECT_FALSE(state().audioEnabled);
    controller.setAudioEnabled(true);
    source->completeAll();
    EXPECT_EQ(source->calls.last(), QStringLiteral("setAudio on"));
    EXPECT_TRUE(state().audioEnabled);

    // A new session plays sound again.
    controller.setAudioEnabled(false);
    // The mute has to be settled before the reset. Otherwise audioEnabled would still be true and
    // the check after the new start would prove nothing.
    source->completeAll();
    controller.reset();
    source->completeAll();
    controller.startViewer(QStringLiteral("HD1"), QString());
    EXPECT_TRUE(state().audioEnabled);
}

TEST_F(SessionControllerTest, OpensTheFolderOfAReceivedFileOnly) {
    std::vector<QUrl> opened;
    // Replaces the real opener, so the test opens no window and can see which addresses were asked
    // for.
    controller.setFolderOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    controller.startViewer(QStringLiteral("HD1"), QString());
    const FakeStream& stream = source->stream();
    stream.send(SessionActive{QStringLiteral("Host"), {SessionPermission::files}});
    // The last argument tells the direction: false for a file coming in, true for one going out.
    // The four transfers differ so that three of them each miss one condition for opening.
    stream.send(FileTransferStarted{2, QStringLiteral("in.txt"), 5, false});
    stream.send(FileTransferStarted{4, QStringLiteral("out.txt"), 5, true});
    stream.send(FileTransferStarted{6, QStringLiteral("running.txt"), 5, false});
    stream.send(FileTransferStarted{8, QStringLiteral("nopath.txt"), 5, false});
    stream.send(FileTransferFinished{2, QStringLiteral("/home/u/Downloads/in.txt")});
    stream.send(FileTransferFinished{4, QStringLiteral("/home/u/out.txt")});
    stream.send(FileTransferFinished{8, std::nullopt});

    struct Case {
        std::uint32_t id;
        bool opens;
    };
    // Transfer 2 came in, finished and has a path. The others fail in turn: 4 was sent, 6 has not
    // finished, 8 finished without a path, and 99 does not exist.
    for (const Case c : {Case{2, true}, Case{4, false}, Case{6, false}, Case{8, false},
                         Case{99, false}}) {
        EXPECT_EQ(controller.openContainingFolder(c.id), c.opens) << c.id;
    }
    // One entry shows that the refused ids did not reach the opener at all. The address is the
    // folder holding the file: /home/u/Downloads/in.txt without its last part.
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("file:///home/u/Downloads"))});

    controller.setFolderOpener([](const QUrl&) { return false; });
    EXPECT_FALSE(controller.openContainingFolder(2)) << "a failed opener is reported";
}

TEST_F(SessionControllerTest, ProgressOfAnUnknownTransferChangesNothing) {
    activeHost();
    const int before = changes;
    // A copy, not a reference, because the comparison below would otherwise set the state against
    // itself.
    const SessionState snapshot = state();
    source->stream().send(FileTransferProgress{99, 10});
    EXPECT_EQ(changes, before);
    EXPECT_EQ(state(), snapshot);
}

TEST_F(SessionControllerTest, ResetClosesClearsAndGoesIdle) {
    activeHost();
    source->stream().send(TextReceived{QStringLiteral("hello")});
    const int clears = canvas->clears;
    controller.reset();
    EXPECT_EQ(source->calls.last(), QStringLiteral("close"));
    source->completeAll();
    // Compares with a default state as a whole, so a field added later is checked too. The
    // received message must be gone, unlike after a session that merely closed.
    EXPECT_EQ(state(), SessionState{});
    EXPECT_EQ(canvas->clears, clears + 1);
    EXPECT_TRUE(*source->stream().cancelled);

    // From idle (or closed) there is nothing to close.
    const auto calls = source->calls.size();
    controller.reset();
    EXPECT_EQ(source->calls.size(), calls);
}

// The app's exit waits for the core to end the session (its Closed), not for the close command
// alone, and keeps listening meanwhile; without a session it does not wait at all.
TEST_F(SessionControllerTest, ShutdownEndsWhenTheCoreReportsTheSessionClosed) {
    int ended = 0;
    // With no session the callback runs inside the call itself, so a caller has to be ready for it
    // before shutdown returns.
    controller.shutdown([&] { ++ended; });
    EXPECT_EQ(ended, 1) << "idle: nothing to end";
    EXPECT_TRUE(source->calls.isEmpty());

    activeHost();
    controller.shutdown([&] { ++ended; });
    EXPECT_EQ(source->calls.last(), QStringLiteral("close"));
    // The close command succeeds here, yet the stream must stay open: it is the way the core's
    // SessionClosed arrives, and cancelling it now would leave the callback waiting.
    source->completeAll();
    EXPECT_EQ(ended, 1) << "the close is queued, the session still runs";
    EXPECT_FALSE(*source->stream().cancelled);
    source->stream().send(SessionClosed{});
    EXPECT_EQ(ended, 2);
    // A repeated SessionClosed finds no callback left to run, so the exit cannot be triggered
    // twice by one shutdown.
    source->stream().send(SessionClosed{});
    EXPECT_EQ(ended, 2) << "once";

    // A close that fails (the session had ended already) ends the wait as well.
    controller.startHost();
    source->completeAll();
    source->stream().send(InviteReady{QStringLiteral("HD1")});
    // After a failed close no SessionClosed may ever come, so the failure itself has to run the
    // callback. None is sent in this part, which means the third call comes from the failure.
    source->failures.insert_or_assign(QStringLiteral("close"), Failure{QStringLiteral("CONN_LOST")});
    controller.shutdown([&] { ++ended; });
    source->completeAll();
    EXPECT_EQ(ended, 3);
}

TEST_F(SessionControllerTest, NothingReachesAControllerThatIsGone) {
    // Built directly instead of taken from the container, so the test can destroy it while the
    // repository and the source live on and still hold its callbacks.
    auto own = std::make_unique<SessionController>(*providers.sessionRepository().value(), nullptr,
                                                   QStringLiteral("x"));
    own->startHost();
    own->sendText(QStringLiteral("late"));
    // A copy of the stream, so it stays usable whatever the source does with its list later. The
    // cancelled flag is reached through a pointer, and the copy still sees it change.
    const FakeStream first = source->stream();
    first.send(InviteReady{QStringLiteral("HD1")});
    own->startHost();  // the first session's close is in flight and its stream still delivers
    ASSERT_FALSE(*first.cancelled);
    // Destroyed at the worst moment: a text and a close are unanswered, a second start waits for
    // that close, and the first stream is still delivering.
    own.reset();
    // Under the address sanitizer any of these touching the destroyed controller is a failure.
    first.send(TextReceived{QStringLiteral("after")});
    source->completeAll();
    EXPECT_TRUE(*first.cancelled);
}

TEST(Providers, ADataSourceThatWasNotGivenFailsWithItsName) {
    // Building the container without sources succeeds. A missing one is reported as an error value
    // when something that needs it is asked for.
    Providers providers({});
    EXPECT_EQ(providers.coreInfoDataSource().error(),
              QStringLiteral("coreInfoDataSourceProvider must be overridden"));
    EXPECT_EQ(providers.sessionController().error(),
              QStringLiteral("sessionDataSourceProvider must be overridden"));
    EXPECT_EQ(providers.unattendedController().error(),
              QStringLiteral("unattendedDataSourceProvider must be overridden"));
    EXPECT_EQ(providers.monitorRepository().error(),
              QStringLiteral("monitorDataSourceProvider must be overridden"));
    // Derived providers pass the error on unchanged, so the message names the source that has to
    // be supplied and not the provider that was asked.
    EXPECT_EQ(providers.coreVersion().error(),
              QStringLiteral("coreInfoDataSourceProvider must be overridden"));
}

TEST(Providers, EachProviderYieldsOneSharedInstance) {
    Providers providers({.sessionDataSource = std::make_shared<FakeSessionDataSource>()});
    // The dereference unwraps the result and leaves the pointer inside, so this compares identity
    // and not the contents of two controllers.
    EXPECT_EQ(*providers.sessionController(), *providers.sessionController());
    EXPECT_EQ(*providers.sessionRepository(), *providers.sessionRepository());
    EXPECT_FALSE(providers.deviceName().isEmpty()) << "defaults to the host name";
}

TEST(MonitorController, PreselectsThePrimaryAndSelectsOnlyOnSuccess) {
    auto source = std::make_shared<testing::FakeMonitorDataSource>();
    // The primary monitor is placed second on purpose: choosing the first entry would give 0 and
    // fail the check for 1.
    source->monitors = {{0, 1920, 1080, false}, {1, 2560, 1440, true}};
    Providers providers({.monitorDataSource = source});
    MonitorController& controller = **providers.monitorController();
    EXPECT_EQ(controller.state().selected, 1u);
    EXPECT_EQ(controller.state().monitors, source->monitors);

    controller.select(0);
    EXPECT_EQ(controller.state().selected, 0u);
    source->selectFailure = Failure{QStringLiteral("CONN_LOST")};
    controller.select(1);
    EXPECT_EQ(controller.state().selected, 0u);
    // The failed selection did reach the source but was not taken into the state. The preselected
    // primary is absent from the list, so preselecting changes the state without sending a
    // command.
    EXPECT_EQ(source->selected, (std::vector<std::uint32_t>{0, 1}));

    source->monitors = {{0, 800, 600, false}};
    controller.refresh();
    EXPECT_EQ(controller.state().selected, 0u) << "no primary: the first index";
}

TEST(UnattendedController, SaveAndClearReportTheirCodes) {
    auto source = std::make_shared<testing::FakeUnattendedDataSource>();
    Providers providers({.unattendedDataSource = source});
    UnattendedController& controller = **providers.unattendedController();
    EXPECT_FALSE(controller.state().enabled);

    // The failure stays in force for later calls until it is reset, which is why the test resets
    // it before every call that should succeed.
    source->failure = Failure{QStringLiteral("PASSWORD_TOO_SHORT")};
    controller.save(QStringLiteral(" short "));
    EXPECT_EQ(controller.state(), (UnattendedState{false, QStringLiteral("PASSWORD_TOO_SHORT")}));
    EXPECT_EQ(source->passwords.last(), QStringLiteral(" short ")) << "not trimmed";

    source->failure.reset();
    // Success sets enabled and also removes the code left by the failed attempt, so an old error
    // does not stay beside a working password.
    controller.save(QStringLiteral("long enough"));
    EXPECT_EQ(controller.state(), (UnattendedState{true, std::nullopt}));

    source->failure = Failure{};
    controller.clear();
    // A failed clear leaves enabled as it was, since the password is still in place, and a failure
    // without a code is reported as INTERNAL_ERROR here as well.
    EXPECT_EQ(controller.state(), (UnattendedState{true, QStringLiteral("INTERNAL_ERROR")}));
    source->failure.reset();
    controller.clear();
    EXPECT_EQ(controller.state(), (UnattendedState{false, std::nullopt}));
}

}  // namespace
}  // namespace varnik::app
