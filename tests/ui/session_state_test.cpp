// SessionState::apply: the state each session event leads to, and the transfer list rules.

#include <gtest/gtest.h>

#include "features/connection/domain/session_state.hpp"

namespace varnik::app {
namespace {

// Puts the rows straight into a fresh viewer state, bypassing apply, so neither the cap nor the
// handling of repeated ids has touched them. The removal test relies on this to hold two rows with
// the same id.
SessionState withTransfers(QList<FileTransfer> transfers) {
    SessionState state = SessionState::started(SessionRole::viewer);
    state.transfers = std::move(transfers);
    return state;
}

// An offered row with nothing else set: outgoing, done and errorCode keep their defaults, which
// the failure test below later checks or overwrites.
FileTransfer incoming(std::uint32_t id, QString name, std::int64_t size) {
    return {.id = id, .name = std::move(name), .size = size, .status = FileTransferStatus::offered};
}

// One state is carried through the whole chain, so each step also shows what the earlier events
// left behind. apply returns a new state, or an empty result when nothing changes; the dereference
// is valid only because each event here does change something.
TEST(SessionStateApply, PhasesAndFieldsFollowTheEvents) {
    SessionState s = SessionState::started(SessionRole::host);
    s = *s.apply(NetworkInfo{QStringLiteral("hard")});
    EXPECT_TRUE(s.hasHardNat());
    s = *s.apply(InviteReady{QStringLiteral("HD1abc")});
    EXPECT_EQ(s.phase, SessionPhase::waitingForViewer);
    EXPECT_EQ(s.inviteCode, QStringLiteral("HD1abc"));
    // A rejected answer records its reason but must not move the phase, which is why the phase is
    // checked a second time.
    s = *s.apply(AnswerRejected{QStringLiteral("CONN_CODE_INVALID")});
    EXPECT_EQ(s.answerRejectedReason, QStringLiteral("CONN_CODE_INVALID"));
    EXPECT_EQ(s.phase, SessionPhase::waitingForViewer);

    s = *s.apply(SessionConnecting{});
    EXPECT_EQ(s.phase, SessionPhase::connecting);
    EXPECT_FALSE(s.answerRejectedReason) << "connecting clears the rejection";

    s = *s.apply(AwaitingApproval{QStringLiteral("Laptop"), QStringLiteral("123456")});
    EXPECT_EQ(s.phase, SessionPhase::awaitingApproval);
    EXPECT_EQ(s.peerName, QStringLiteral("Laptop"));
    EXPECT_EQ(s.sas, QStringLiteral("123456"));

    // The event brings the set of granted permissions. control was not in it, so its absence is
    // checked along with the presence of files.
    s = *s.apply(SessionActive{QStringLiteral("Laptop"),
                               {SessionPermission::view, SessionPermission::files}});
    EXPECT_EQ(s.phase, SessionPhase::active);
    EXPECT_TRUE(s.permissions.contains(SessionPermission::files));
    EXPECT_FALSE(s.permissions.contains(SessionPermission::control));

    s = *s.apply(TextReceived{QStringLiteral("hello")});
    ASSERT_EQ(s.messages.size(), 1);
    EXPECT_EQ(s.messages[0], (ChatMessage{QStringLiteral("hello"), false}));
    EXPECT_EQ(s.inviteCode, QStringLiteral("HD1abc")) << "earlier fields are kept";

    // The phase follows the events without a guard against going back.
    s = *s.apply(SessionPreparing{});
    EXPECT_EQ(s.phase, SessionPhase::preparing);
}

// Both closings start from the same sharing state, which apply leaves untouched. The one without a
// reason must end with no errorCode, while screenSharing goes off in both cases.
TEST(SessionStateApply, ClosedEndsSharingAndKeepsTheReason) {
    SessionState sharing = SessionState::started(SessionRole::host);
    sharing.phase = SessionPhase::active;
    sharing.screenSharing = true;

    const SessionState failed = *sharing.apply(SessionClosed{QStringLiteral("CONN_LOST")});
    EXPECT_EQ(failed.phase, SessionPhase::closed);
    EXPECT_EQ(failed.errorCode, QStringLiteral("CONN_LOST"));
    EXPECT_FALSE(failed.screenSharing);

    const SessionState normal = *sharing.apply(SessionClosed{});
    EXPECT_EQ(normal.phase, SessionPhase::closed);
    EXPECT_FALSE(normal.errorCode);
    EXPECT_FALSE(normal.screenSharing);
}

// Silence is a flag plus a number of seconds, and a later PeerSilent replaces the number: 20
// becomes 23, not 43.
TEST(SessionStateApply, PeerSilenceComesAndGoesAndEndsWithTheSession) {
    SessionState active = SessionState::started(SessionRole::viewer);
    active.phase = SessionPhase::active;

    const SessionState silent = *active.apply(PeerSilent{20});
    EXPECT_TRUE(silent.peerSilent);
    EXPECT_EQ(silent.peerSilentSeconds, 20u);
    EXPECT_EQ(silent.apply(PeerSilent{23})->peerSilentSeconds, 23u);
    // Compares the whole state, so PeerBack has to undo the seconds as well as the flag; a
    // leftover 20 would fail here.
    EXPECT_EQ(*silent.apply(PeerBack{}), active);

    const SessionState lost = *silent.apply(SessionClosed{QStringLiteral("CONN_LOST")});
    EXPECT_FALSE(lost.peerSilent);
    EXPECT_FALSE(lost.peerUnheard);

    // peerUnheard comes from the second field of SessionClosed. The closing above left that field
    // out and got false; this one passes true.
    SessionState searching = SessionState::started(SessionRole::viewer);
    EXPECT_TRUE(
        searching.apply(SessionClosed{QStringLiteral("CONN_NAT_TRAVERSAL_FAILED"), true})
            ->peerUnheard);
}

TEST(SessionStateApply, ScreenEventsOnlyMarkThatThereIsAScreen) {
    const SessionState s = SessionState::started(SessionRole::viewer);
    const SessionState framed = *s.apply(ScreenFrame{QByteArray("jpeg"), 64, 64, 0, 0});
    EXPECT_TRUE(framed.hasScreen);
    // With hasScreen set back, the state equals the one before the frame, so neither the picture's
    // bytes nor its size were stored in it. It also shows that copyWith tells a given false from a
    // field not given.
    EXPECT_EQ(framed.copyWith({.hasScreen = false}), s);
    EXPECT_TRUE(s.apply(ScreenImage{1, 1, QByteArray(4, '\0')})->hasScreen);
}

// An empty result means there is nothing to change. Id 7 has no row here, and progress or a finish
// must not create one, unlike a failure, which does.
TEST(SessionStateApply, UnknownTransferProgressAndFinishLeaveTheStateAsItIs) {
    const SessionState s = withTransfers({incoming(3, QStringLiteral("a.txt"), 10)});
    EXPECT_FALSE(s.apply(FileTransferProgress{7, 5}));
    EXPECT_FALSE(s.apply(FileTransferFinished{7, QStringLiteral("/tmp/x")}));
}

// New rows go to the end and later events find their row by id, so index 0 stays id 2 and index 1
// stays id 5 throughout.
TEST(SessionStateApply, TransfersArePutInPlaceAndUpdatedById) {
    SessionState s = withTransfers({});
    s = *s.apply(FileOffered{2, QStringLiteral("a.txt"), 100});
    s = *s.apply(FileTransferStarted{5, QStringLiteral("b.bin"), 50, true});
    ASSERT_EQ(s.transfers.size(), 2);
    EXPECT_EQ(s.transfers[0].status, FileTransferStatus::offered);
    EXPECT_FALSE(s.transfers[0].outgoing);
    EXPECT_EQ(s.transfers[1].status, FileTransferStatus::waiting) << "outgoing starts waiting";

    // Accepting the offer starts it: same row, same place, now running.
    s = *s.apply(FileTransferStarted{2, QStringLiteral("a.txt"), 100, false});
    ASSERT_EQ(s.transfers.size(), 2);
    EXPECT_EQ(s.transfers[0].id, 2u);
    EXPECT_EQ(s.transfers[0].status, FileTransferStatus::running);

    // The first progress also moves the outgoing row from waiting to running. 20 of 50 gives the
    // fraction 0.4.
    s = *s.apply(FileTransferProgress{5, 20});
    EXPECT_EQ(s.transfers[1].status, FileTransferStatus::running);
    EXPECT_EQ(s.transfers[1].done, 20);
    EXPECT_DOUBLE_EQ(*s.transfers[1].fraction(), 0.4);

    // No progress ever came for id 2, so done jumps from 0 to the full size of 100 on the finish
    // alone.
    s = *s.apply(FileTransferFinished{2, QStringLiteral("/home/u/Downloads/a.txt")});
    EXPECT_EQ(s.transfers[0].status, FileTransferStatus::done);
    EXPECT_EQ(s.transfers[0].done, 100) << "a finished transfer counts its whole size";
    EXPECT_EQ(s.transfers[0].path, QStringLiteral("/home/u/Downloads/a.txt"));
}

// A second offer under an id that has a row (waiting for an answer, or ended) changes nothing:
// the row, and what its Accept answers, stay the first offer's.
TEST(SessionStateApply, ASecondOfferUnderAnIdKeepsTheFirstRow) {
    SessionState s = withTransfers({});
    s = *s.apply(FileOffered{2, QStringLiteral("a.pdf"), 100});
    // The repeated offer differs only in its name, so a replaced row would show up in the name
    // check at the end.
    EXPECT_FALSE(s.apply(FileOffered{2, QStringLiteral("a.exe"), 100}));
    s = *s.apply(FileTransferFailed{2, QStringLiteral("FILE_CANCELLED")});
    EXPECT_FALSE(s.apply(FileOffered{2, QStringLiteral("a.exe"), 100}));
    ASSERT_EQ(s.transfers.size(), 1);
    EXPECT_EQ(s.transfers[0].name, QStringLiteral("a.pdf"));
    EXPECT_EQ(s.transfers[0].status, FileTransferStatus::failed);
}

TEST(SessionStateApply, FailingAKnownTransferKeepsItsFields) {
    SessionState s = withTransfers({incoming(4, QStringLiteral("c.pdf"), 30)});
    // Sets the row to 12 of 30 bytes done. The failure must keep that 12, where a finish would
    // raise it to the whole size.
    s.transfers[0] = s.transfers[0].copyWith(FileTransferStatus::running, 12);
    s = *s.apply(FileTransferFailed{4, QStringLiteral("FILE_CANCELLED")});
    ASSERT_EQ(s.transfers.size(), 1);
    const FileTransfer& t = s.transfers[0];
    EXPECT_EQ(t.status, FileTransferStatus::failed);
    EXPECT_EQ(t.errorCode, QStringLiteral("FILE_CANCELLED"));
    EXPECT_EQ(t.name, QStringLiteral("c.pdf"));
    EXPECT_EQ(t.done, 12);
    EXPECT_FALSE(t.outgoing);
}

// The event carries just an id and an error code, so the new row has an empty name and size 0 and
// is marked outgoing. The row is compared as a whole, so a change to any of its defaults shows
// here.
TEST(SessionStateApply, FailingAnUnknownTransferAddsAnOutgoingFailedRow) {
    const SessionState s = *withTransfers({incoming(1, QStringLiteral("a"), 1)})
                                .apply(FileTransferFailed{9, QStringLiteral("FILE_IO")});
    ASSERT_EQ(s.transfers.size(), 2);
    EXPECT_EQ(s.transfers[1], (FileTransfer{.id = 9,
                                            .name = QString(),
                                            .size = 0,
                                            .outgoing = true,
                                            .status = FileTransferStatus::failed,
                                            .done = 0,
                                            .errorCode = QStringLiteral("FILE_IO")}));
}

// The two rows with id 1 stand on either side of id 2, so a removal that stopped at the first
// match would leave "a2" behind.
TEST(SessionStateApply, RemovingATransferDropsEveryEntryWithItsId) {
    const SessionState s =
        withTransfers({incoming(1, QStringLiteral("a"), 1), incoming(2, QStringLiteral("b"), 1),
                       incoming(1, QStringLiteral("a2"), 1)});
    const SessionState after = s.withoutTransfer(1);
    ASSERT_EQ(after.transfers.size(), 1);
    EXPECT_EQ(after.transfers[0].id, 2u);
}

// However many lines come, received or sent, the chat keeps the newest maxChatMessages in
// order and counts the ones that left.
TEST(SessionStateApply, ChatKeepsTheNewestLines) {
    SessionState s = SessionState::started(SessionRole::host);
    const int total = int(maxChatMessages) + 250;
    for (int i = 0; i < total; ++i) {
        const QString text = QString::number(i);
        // Every third line is sent, the others received, so both ways of adding a line run into
        // the same cap. withSentMessage returns a state directly, while the result of apply must
        // be dereferenced.
        s = i % 3 == 0 ? s.withSentMessage(text) : *s.apply(TextReceived{text});
    }
    ASSERT_EQ(s.messages.size(), maxChatMessages);
    EXPECT_EQ(s.messagesDropped, 250u);
    EXPECT_EQ(s.messages.front().text, QStringLiteral("250"));
    EXPECT_EQ(s.messages.back().text, QString::number(total - 1));
    // The last line is 1249, and 1249 % 3 is 1, so it was a received one and mine is false.
    EXPECT_EQ(s.messages.back().mine, (total - 1) % 3 == 0);
}

// The file list stops growing: beyond maxTransferRows the oldest finished rows leave first,
// rows under way and offers stay whatever their age, and a failure for an unknown id obeys the
// same cap.
TEST(SessionStateApply, TransferRowsAreCappedFinishedOldestFirst) {
    SessionState s = SessionState::started(SessionRole::viewer);
    s = *s.apply(FileTransferStarted{1, QStringLiteral("running"), 10, false});
    s = *s.apply(FileOffered{3, QStringLiteral("offer"), 10});
    // The ids start at 100 to stay clear of 1, 3 and 5. With a cap of 500, the two unfinished rows
    // and 500 failures make 502, so 100 and 101 leave during the loop.
    for (std::uint32_t id = 100; id < 100 + maxTransferRows; ++id) {
        s = *s.apply(FileTransferFailed{id, QStringLiteral("FILE_IO")});
    }
    // One more row pushes out 102, which leaves 103 as the oldest failed row, right behind the two
    // unfinished ones.
    s = *s.apply(FileOffered{5, QStringLiteral("late"), 10});
    ASSERT_EQ(s.transfers.size(), maxTransferRows);
    EXPECT_EQ(s.transfers[0].id, 1u);
    EXPECT_EQ(s.transfers[1].id, 3u);
    EXPECT_EQ(s.transfers[2].id, 103u) << "the three oldest failed rows left";
    EXPECT_EQ(s.transfers.back().id, 5u);

    // Only unfinished rows: none can leave, so the list goes over the cap rather than lose one.
    SessionState busy = SessionState::started(SessionRole::viewer);
    // Each offer needs an id of its own: a repeated one would give an empty result, and
    // dereferencing that is undefined.
    for (std::uint32_t id = 1; id <= maxTransferRows + 1; ++id) {
        busy = *busy.apply(FileOffered{id, QStringLiteral("f"), 1});
    }
    EXPECT_EQ(busy.transfers.size(), maxTransferRows + 1);
}

// A field left out of copyWith means "keep", so an optional field cannot be emptied that way.
// Clearing the rejection takes a flag of its own, and the flag wins even when a new reason is
// given in the same call.
TEST(SessionState, CopyWithCannotClearButClearAnswerRejectedWins) {
    SessionState s = SessionState::started(SessionRole::host);
    s.inviteCode = QStringLiteral("HD1x");
    const SessionState kept = s.copyWith({.phase = SessionPhase::connecting});
    EXPECT_EQ(kept.inviteCode, QStringLiteral("HD1x"));
    const SessionState cleared = s.copyWith(
        {.answerRejectedReason = QStringLiteral("CONN_CODE_USED"), .clearAnswerRejected = true});
    EXPECT_FALSE(cleared.answerRejectedReason);
}

// Without a size there is no fraction, even when done is 10, so nothing is divided by zero. 150 of
// 100 is held at 1.0, and 0 of 100 is a real 0.0.
TEST(FileTransfer, FractionIsClampedAndAbsentWithoutASize) {
    struct Case {
        std::int64_t size;
        std::int64_t done;
        std::optional<double> fraction;
    };
    const Case cases[] = {
        {0, 0, std::nullopt}, {0, 10, std::nullopt}, {200, 50, 0.25},
        {100, 150, 1.0},      {100, 0, 0.0},
    };
    for (const Case& c : cases) {
        const FileTransfer t{.id = 1, .size = c.size, .done = c.done};
        // Compares optionals, so an absent fraction and 0.0 count as different. Exact comparison
        // works because 0.25, 1.0 and 0.0 have exact binary forms.
        EXPECT_EQ(t.fraction(), c.fraction) << "size " << c.size << " done " << c.done;
    }
}

}  // namespace
}  // namespace varnik::app
