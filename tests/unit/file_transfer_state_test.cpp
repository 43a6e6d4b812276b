/*
 * Exercises the bookkeeping of file transfers for one side of a session. FileTransferState does no
 * sending itself: calls for messages, user decisions and task results return lists of actions,
 * which describe turns into text so that a test can compare content and order at once. An outgoing
 * file goes from send_file through offer_sent and a first answer to a second answer that confirms
 * receipt. An incoming one goes from on_offer through the user's response, the part file and the
 * claimed data stream to receiver_finished. Many tests repeat a call after a transfer has ended,
 * because late events must change nothing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "session/files/file_transfer_state.hpp"
#include "session/permissions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace varnik::session::files {
namespace {

namespace fs = std::filesystem;
using identity::Role;

// This is 2^32, one more than 32 bits can hold, so a size cut to 32 bits anywhere on the way would
// show up as 0 in the expected text.
constexpr std::uint64_t four_gib = 4'294'967'296;

// One action as text, so that whole sequences compare in one line:
// "send FileAnswer 2 1", "emit FileFailed 2 FILE_REJECTED", "start 1", "stop 3", ...
std::string describe(const FileAction& action) {
    if (const auto* send = std::get_if<action::Send>(&action)) {
        if (const auto* m = std::get_if<msg::FileAnswer>(&send->message)) {
            return "send FileAnswer " + std::to_string(m->id) + " " + std::to_string(m->accept);
        }
        if (const auto* m = std::get_if<msg::FileCancel>(&send->message)) {
            return "send FileCancel " + std::to_string(m->id);
        }
        if (const auto* m = std::get_if<msg::FileOffer>(&send->message)) {
            return "send FileOffer " + std::to_string(m->id);
        }
        // Message and event types that no test expects still give a text, so an unexpected action
        // fails the comparison visibly instead of being lost.
        return "send other";
    }
    if (const auto* emitted = std::get_if<action::Emit>(&action)) {
        const SessionEvent& e = emitted->event;
        if (const auto* v = std::get_if<event::FileOffer>(&e)) {
            return "emit FileOffer " + std::to_string(v->id) + " " + v->name + " " +
                   std::to_string(v->size);
        }
        if (const auto* v = std::get_if<event::FileStarted>(&e)) {
            return "emit FileStarted " + std::to_string(v->id) + " " + v->name + " " +
                   std::to_string(v->size) + (v->outgoing ? " out" : " in");
        }
        if (const auto* v = std::get_if<event::FileProgress>(&e)) {
            return "emit FileProgress " + std::to_string(v->id) + " " + std::to_string(v->done) +
                   "/" + std::to_string(v->total);
        }
        if (const auto* v = std::get_if<event::FileFinished>(&e)) {
            return "emit FileFinished " + std::to_string(v->id) + (v->outgoing ? " out " : " in ") +
                   v->path;
        }
        if (const auto* v = std::get_if<event::FileFailed>(&e)) {
            return "emit FileFailed " + std::to_string(v->id) + " " +
                   std::string(to_text(v->reason));
        }
        return "emit other";
    }
    if (const auto* start = std::get_if<action::StartSender>(&action)) {
        return "start " + std::to_string(start->id);
    }
    // StopTask is what remains after the other kinds. std::get throws for anything else, so a new
    // kind of action has to be handled above this line.
    return "stop " + std::to_string(std::get<action::StopTask>(action).id);
}

// Keeps the order of the actions, so comparing with a list also checks, for example, that the peer
// is told before the user sees the failure.
std::vector<std::string> describe(const FileActions& actions) {
    std::vector<std::string> out;
    for (const auto& action : actions) {
        out.push_back(describe(action));
    }
    return out;
}

using Lines = std::vector<std::string>;

class FileTransferStateTest : public ::testing::Test {
  protected:
    // The downloads folder is deliberately not made here: accepting an offer has to work when the
    // destination does not exist yet.
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        fs::create_directories(temp_.path() / "out");
        small_ = make_file("small.txt", "hello");
    }

    fs::path make_file(const std::string& name, const std::string& content) {
        const fs::path path = temp_.path() / "out" / name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before send_file looks at the size.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path downloads() const { return temp_.path() / "downloads"; }

    // The failure send_file reports, or "offer <id>" when it would offer the file.
    static std::string attempt(FileTransferState& state, const std::string& path) {
        // Uses up an id but records nothing, because offer_sent is not called. The number of
        // outgoing transfers is the same before and after.
        auto result = state.send_file(path);
        if (const auto* f = std::get_if<event::FileFailed>(&result)) {
            return std::to_string(f->id) + " " + std::string(to_text(f->reason));
        }
        return "offer " + std::to_string(std::get<OutgoingOffer>(result).id);
    }
    // A file offered and recorded, as after a successful send of the FileOffer message.
    static std::uint32_t offer(FileTransferState& state, const fs::path& path) {
        auto result = state.send_file(path.string());
        const auto* planned = std::get_if<OutgoingOffer>(&result);
        EXPECT_NE(planned, nullptr);
        if (planned == nullptr) {
            // Zero can serve as the failure value because neither side numbers a transfer 0.
            return 0;
        }
        const event::FileStarted started = state.offer_sent(*planned);
        EXPECT_TRUE(started.outgoing);
        return planned->id;
    }

    testing::TempFolder temp_;
    fs::path small_;
};

// The two sides count in steps of two from 1 and from 2, so both can offer at the same moment
// without agreeing on ids first and still never choose the same one.
TEST_F(FileTransferStateTest, HostIdsAreOddViewerIdsEven) {
    FileTransferState host(Role::Host, permission::all, four_gib);
    EXPECT_EQ(offer(host, small_), 1u);
    EXPECT_EQ(offer(host, small_), 3u);
    // A failing attempt uses up its id too.
    EXPECT_EQ(attempt(host, (temp_.path() / "missing").string()), "5 FILE_IO");
    EXPECT_EQ(offer(host, small_), 7u);

    FileTransferState viewer(Role::Viewer, permission::all, four_gib);
    EXPECT_EQ(offer(viewer, small_), 2u);
    EXPECT_EQ(offer(viewer, small_), 4u);
}

// The checks run in the order permission, name, file metadata, size, number of transfers. A row
// shows its place by also breaking a later rule: the 100-byte file against a limit of 99 is
// reported as too large although eight transfers are already outgoing.
TEST_F(FileTransferStateTest, SendFileChecksInOrder) {
    const fs::path big = make_file("big.bin", std::string(100, 'x'));
    const std::string missing = (temp_.path() / "missing.txt").string();
    struct Case {
        const char* label;
        std::uint8_t permissions;
        std::uint64_t max_size;
        std::size_t already_outgoing;
        std::string path;
        const char* reason;  // nullptr: offered
    };
    const Case cases[] = {
        {"no permission before anything", permission::view, 10, 8, missing + "/",
         "FILE_PERMISSION_DENIED"},
        {"no name before metadata", permission::all, 10, 8, missing + "/", "FILE_NAME_INVALID"},
        {"dot-dot is no name", permission::all, 10, 8, (temp_.path() / "..").string(),
         "FILE_NAME_INVALID"},
        {"missing file before size", permission::all, 10, 8, missing, "FILE_IO"},
        {"folder before size", permission::all, 10, 8, (temp_.path() / "out").string(), "FILE_IO"},
        {"size before count", permission::all, 99, 8, big.string(), "FILE_TOO_LARGE"},
        {"size equal to the limit", permission::all, 100, 0, big.string(), nullptr},
        {"ninth outgoing transfer", permission::all, 100, 8, big.string(), "FILE_TRANSFER_FAILED"},
        {"eighth outgoing transfer", permission::all, 100, 7, big.string(), nullptr},
    };
    for (const Case& c : cases) {
        FileTransferState state(Role::Host, permission::all, c.max_size);
        for (std::size_t i = 0; i < c.already_outgoing; ++i) {
            offer(state, small_);
        }
        // Only the permission is changed after the fill, so the fill itself always succeeds.
        FileTransferState checked = std::move(state);
        if (c.permissions != permission::all) {
            checked = FileTransferState(Role::Host, c.permissions, c.max_size);
        }
        // Each recorded offer has used one odd id, so the next is 1 plus twice their number: 17
        // after eight offers and 15 after seven. A refused attempt carries its id in the failure,
        // which is why the id is part of the expected text in both outcomes.
        const std::uint32_t id = static_cast<std::uint32_t>(1 + 2 * (checked.outgoing_count()));
        const std::string expected =
            c.reason ? std::to_string(id) + " " + c.reason : "offer " + std::to_string(id);
        EXPECT_EQ(attempt(checked, c.path), expected) << c.label;
    }
}

TEST_F(FileTransferStateTest, OfferedFileCarriesItsNameAndSize) {
    FileTransferState host(Role::Host, permission::all, four_gib);
    const fs::path persian = make_file("\xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4.txt", "12345678");
    auto result = host.send_file(persian.string());
    ASSERT_TRUE(std::holds_alternative<OutgoingOffer>(result));
    const auto& planned = std::get<OutgoingOffer>(result);
    EXPECT_EQ(planned.message(),
              (msg::FileOffer{1, "\xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4.txt", 8}));
    // Planning and recording are separate steps, so a message that could not be sent leaves no
    // transfer waiting for an answer that will never come. The caller must call offer_sent once
    // the message is out.
    EXPECT_EQ(host.outgoing_count(), 0u);  // recorded only once the offer went out
    const auto started = host.offer_sent(planned);
    EXPECT_EQ(started.id, 1u);
    EXPECT_EQ(started.name, planned.name);
    EXPECT_EQ(started.size, 8u);
    EXPECT_EQ(host.outgoing_count(), 1u);
}

TEST_F(FileTransferStateTest, OutgoingAnswerThenConfirmation) {
    FileTransferState host(Role::Host, permission::all, four_gib);
    const std::uint32_t id = offer(host, small_);
    EXPECT_EQ(describe(host.on_answer({id + 2, true})), Lines{});  // not ours: ignored
    // The same message has two meanings, told apart by the state of the transfer. The first
    // acceptance starts the sender; the second, once the transfer is accepted, is the receiver's
    // word that the file arrived, and only then is the transfer finished and removed.
    EXPECT_EQ(describe(host.on_answer({id, true})), Lines{"start 1"});
    EXPECT_EQ(describe(host.on_answer({id, false})), Lines{});  // already accepted: ignored
    EXPECT_EQ(describe(host.on_answer({id, true})),
              Lines{"emit FileFinished 1 out " + small_.string()});
    EXPECT_EQ(host.outgoing_count(), 0u);
    EXPECT_EQ(describe(host.on_answer({id, true})), Lines{});

    const std::uint32_t refused = offer(host, small_);
    EXPECT_EQ(describe(host.on_answer({refused, false})), Lines{"emit FileFailed 3 FILE_REJECTED"});
    EXPECT_EQ(host.outgoing_count(), 0u);

    const std::uint32_t failing = offer(host, small_);
    ASSERT_EQ(describe(host.on_answer({failing, true})), Lines{"start 5"});
    // The peer has already accepted and expects data, so it is told with a FileCancel before the
    // local failure is shown. The transfer is then gone, and a second report from the same task
    // produces nothing.
    EXPECT_EQ(describe(host.sender_failed(failing, ErrorCode::FileIo)),
              (Lines{"send FileCancel 5", "emit FileFailed 5 FILE_IO"}));
    EXPECT_EQ(describe(host.sender_failed(failing, ErrorCode::FileIo)), Lines{});
}

// A refused offer is answered with accept 0 and emits no event, so the user never sees it. Id 0
// needs a rule of its own on the host, because it would pass as even. In the accepted rows the
// name has already been sanitised: "a/b.txt" is shown as "b.txt" and "  x. " as "x". Both limits
// are inclusive, from an empty file up to exactly 4'294'967'296 bytes.
TEST_F(FileTransferStateTest, OfferChecksInOrder) {
    const std::string bad_name = "con.txt";
    struct Case {
        const char* label;
        Role role;
        std::uint8_t permissions;
        msg::FileOffer offer;
        Lines expected;
    };
    const Case cases[] = {
        {"no permission",
         Role::Host,
         permission::view,
         {2, bad_name, four_gib + 1},
         {"send FileAnswer 2 0"}},
        {"id 0",
         Role::Host,
         permission::all,
         {0, bad_name, four_gib + 1},
         {"send FileAnswer 0 0"}},
        {"host takes only even ids",
         Role::Host,
         permission::all,
         {3, bad_name, 1},
         {"send FileAnswer 3 0"}},
        {"viewer takes only odd ids",
         Role::Viewer,
         permission::all,
         {4, "a.txt", 1},
         {"send FileAnswer 4 0"}},
        {"name before size",
         Role::Host,
         permission::all,
         {2, bad_name, four_gib + 1},
         {"send FileAnswer 2 0"}},
        {"too large",
         Role::Host,
         permission::all,
         {2, "a.txt", four_gib + 1},
         {"send FileAnswer 2 0"}},
        {"limit itself",
         Role::Host,
         permission::all,
         {2, "a/b.txt", four_gib},
         {"emit FileOffer 2 b.txt 4294967296"}},
        {"viewer accepts odd",
         Role::Viewer,
         permission::all,
         {1, "  x. ", 0},
         {"emit FileOffer 1 x 0"}},
    };
    for (const Case& c : cases) {
        // Created anew for each row and before the offer is handled, so the count covers this one
        // offer and nothing from earlier rows.
        test::LogCapture log;
        FileTransferState state(c.role, c.permissions, four_gib);
        EXPECT_EQ(describe(state.on_offer(c.offer)), c.expected) << c.label;
        const bool refused = c.expected.front().starts_with("send FileAnswer");
        EXPECT_EQ(state.pending_count(), refused ? 0u : 1u) << c.label;
        EXPECT_EQ(log.count("refused a file offer"), refused ? 1u : 0u) << c.label;
    }
}

TEST_F(FileTransferStateTest, NinthIncomingOfferIsRefused) {
    FileTransferState host(Role::Host, permission::all, four_gib);
    // The even ids from 2 to 16 make eight offers, which fills the limit.
    for (std::uint32_t id = 2; id <= 16; id += 2) {
        ASSERT_EQ(describe(host.on_offer({id, "f.txt", 1})).size(), 1u);
    }
    // Accepted transfers count as well as waiting offers.
    ASSERT_TRUE(std::holds_alternative<AcceptPlan>(host.respond(2, true)));
    // Accepting moves a transfer from the pending to the incoming count, here 7 + 1, so the sum
    // stays at eight and accepting frees no place.
    EXPECT_EQ(host.pending_count() + host.incoming_count(), 8u);
    EXPECT_EQ(describe(host.on_offer({18, "f.txt", 1})),
              Lines{"send FileAnswer 18 0"});
    // Once one is gone there is room again (for a new id: 18 has been used).
    EXPECT_EQ(describe(host.on_cancel({4})), Lines{"emit FileFailed 4 FILE_CANCELLED"});
    EXPECT_EQ(describe(host.on_offer({20, "f.txt", 1})), Lines{"emit FileOffer 20 f.txt 1"});
}

// An offer the session does not look at (the peer offers too fast) is declined on the wire and
// nothing else: no row for the user, no place taken; an id in use is left alone.
TEST_F(FileTransferStateTest, OfferTurnedAwayIsOnlyDeclined) {
    FileTransferState host(Role::Host, permission::all, four_gib);
    ASSERT_EQ(describe(host.on_offer({2, "kept.txt", 5})), Lines{"emit FileOffer 2 kept.txt 5"});
    EXPECT_EQ(describe(host.turn_away({4, "flood.txt", 1})), Lines{"send FileAnswer 4 0"});
    // Id 2 belongs to an offer that still waits for the user. Answers name only the id, so
    // declining the copy would tell the peer that the first offer had been refused.
    EXPECT_EQ(describe(host.turn_away({2, "flood.txt", 1})), Lines{});
    EXPECT_EQ(host.pending_count(), 1u);
    // The offer that was there is still the user's to answer.
    EXPECT_TRUE(std::holds_alternative<AcceptPlan>(host.respond(2, true)));
}

TEST_F(FileTransferStateTest, OfferWithAnIdInUseIsDroppedUnanswered) {
    test::LogCapture log;
    FileTransferState host(Role::Host, permission::all, four_gib);
    ASSERT_EQ(describe(host.on_offer({2, "first.txt", 5})), Lines{"emit FileOffer 2 first.txt 5"});
    EXPECT_EQ(describe(host.on_offer({2, "second.txt", 6})), Lines{});
    // Also once accepted; and our own outgoing id offered back with the wrong parity.
    ASSERT_TRUE(std::holds_alternative<AcceptPlan>(host.respond(2, true)));
    EXPECT_EQ(describe(host.on_offer({2, "third.txt", 7})), Lines{});
    const std::uint32_t outgoing = offer(host, small_);
    // The id in question is 1, which is also odd and so wrong for an offer to a host. The empty
    // result shows that the check for ids in use comes before the parity check, which would have
    // answered with a refusal.
    EXPECT_EQ(describe(host.on_offer({outgoing, "fourth.txt", 8})), Lines{});
    // One drop for the waiting offer, one for the accepted transfer and one for our own outgoing
    // id.
    EXPECT_EQ(log.count("dropped a file offer whose id is in use"), 3u);
    EXPECT_EQ(host.incoming_count(), 1u);
    EXPECT_EQ(host.outgoing_count(), 1u);
    EXPECT_EQ(host.pending_count(), 0u);
}

// The peer offers "a.pdf", cancels and offers "a.exe" under the same id: the second offer is
// declined and never reaches the user, whose row stays the first offer's, and an accept meant
// for that row accepts nothing. The same for ids that ended any other way.
TEST_F(FileTransferStateTest, OfferUnderAnIdUsedBeforeIsDeclinedAndShownToNobody) {
    test::LogCapture log;
    FileTransferState host(Role::Host, permission::all, four_gib);
    ASSERT_EQ(describe(host.on_offer({2, "a.pdf", 5})), Lines{"emit FileOffer 2 a.pdf 5"});
    ASSERT_EQ(describe(host.on_cancel({2})), Lines{"emit FileFailed 2 FILE_CANCELLED"});
    EXPECT_EQ(describe(host.on_offer({2, "a.exe", 5})), Lines{"send FileAnswer 2 0"});
    const auto accepted = host.respond(2, true);
    ASSERT_TRUE(std::holds_alternative<FileActions>(accepted));
    EXPECT_TRUE(std::get<FileActions>(accepted).empty());

    // Declined by the user, refused for its name, received in full.
    ASSERT_EQ(describe(host.on_offer({4, "b.txt", 1})).size(), 1u);
    ASSERT_EQ(describe(respond_and_prepare(host, 4, false, downloads())).size(), 2u);
    // An offer refused for its name was never shown to the user, yet its id counts as used from
    // here on.
    ASSERT_EQ(describe(host.on_offer({6, "con.txt", 1})).front(), "send FileAnswer 6 0");
    ASSERT_EQ(describe(host.on_offer({8, "c.txt", 1})).size(), 1u);
    ASSERT_EQ(describe(respond_and_prepare(host, 8, true, downloads())).size(), 2u);
    auto stream = host.claim_data_stream(8);
    // Claiming hands the part file to the caller. It is committed under its final name before
    // receiver_finished is called, the order in which the state expects to hear of a completed
    // file.
    ASSERT_TRUE(stream && stream->part.commit());
    ASSERT_EQ(describe(host.receiver_finished(8, downloads() / "c.txt")).size(), 3u);
    // Two refusals are logged by now, the second offer under id 2 and "con.txt", so the loop is
    // measured from here. The reused ids are counted from the start instead: id 2 above and 4, 6
    // and 8 below make four.
    const std::size_t refusals_before = log.count("refused a file offer");
    for (const std::uint32_t id : {4u, 6u, 8u}) {
        EXPECT_EQ(describe(host.on_offer({id, "d.txt", 1})),
                  Lines{"send FileAnswer " + std::to_string(id) + " 0"})
            << id;
    }
    EXPECT_EQ(log.count("refused a file offer"), refusals_before + 3);
    EXPECT_EQ(log.count("the id was used before"), 4u);
    EXPECT_EQ(host.pending_count() + host.incoming_count(), 0u);

    // The next id up is a new offer.
    EXPECT_EQ(describe(host.on_offer({10, "a.exe", 5})), Lines{"emit FileOffer 10 a.exe 5"});
}

TEST_F(FileTransferStateTest, IncomingRefusedAcceptedReceivedAndConfirmed) {
    FileTransferState viewer(Role::Viewer, permission::all, four_gib);
    ASSERT_EQ(describe(viewer.on_offer({1, "no.txt", 3})).size(), 1u);
    EXPECT_EQ(describe(respond_and_prepare(viewer, 1, false, downloads())),
              (Lines{"send FileAnswer 1 0", "emit FileFailed 1 FILE_REJECTED"}));
    // The first answer removed the offer, so a second click, even one that accepts, sends nothing.
    EXPECT_EQ(describe(respond_and_prepare(viewer, 1, true, downloads())), Lines{});

    ASSERT_EQ(describe(viewer.on_offer({3, "..\\report.pdf", 700'000})).size(), 1u);
    // respond_and_prepare runs the whole acceptance: it takes the user's decision, makes the part
    // file and reports it to the state. The positive answer comes only after the part file exists,
    // so the peer does not start sending to a destination that cannot be written.
    EXPECT_EQ(describe(respond_and_prepare(viewer, 3, true, downloads())),
              (Lines{"send FileAnswer 3 1", "emit FileStarted 3 report.pdf 700000 in"}));
    EXPECT_TRUE(fs::exists(downloads() / "report.pdf.part"));

    EXPECT_FALSE(viewer.claim_data_stream(5));
    auto stream = viewer.claim_data_stream(3);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->size, 700'000u);
    EXPECT_EQ(stream->part.part_path(), downloads() / "report.pdf.part");
    // The part file left the state with the first claim, and a file may have only one writer.
    EXPECT_FALSE(viewer.claim_data_stream(3));  // a second stream for it is dropped

    // No data is written in this test. Checking size and digest is the receiver's work; the state
    // only records the outcome it is told.
    ASSERT_TRUE(stream->part.commit());
    // The closing progress report brings the display to the full size, then the second FileAnswer
    // confirms receipt to the sender, and the finished event names the stored file last.
    EXPECT_EQ(describe(viewer.receiver_finished(3, downloads() / "report.pdf")),
              (Lines{"emit FileProgress 3 700000/700000", "send FileAnswer 3 1",
                     "emit FileFinished 3 in " + (downloads() / "report.pdf").string()}));
    EXPECT_EQ(viewer.incoming_count(), 0u);
    EXPECT_EQ(describe(viewer.receiver_finished(3, downloads() / "report.pdf")), Lines{});
}

// Two questions decide the actions. A local cancel tells the peer with a FileCancel, while a
// cancel from the peer is not echoed back. A stop action appears only when a sender or receiver
// task is running for the transfer.
TEST_F(FileTransferStateTest, CancellingInEveryState) {
    FileTransferState host(Role::Host, permission::all, four_gib);
    // Waiting for the user, then cancelled by the peer: nothing to stop, nothing to tell.
    host.on_offer({2, "a.txt", 1});
    EXPECT_EQ(describe(host.on_cancel({2})), Lines{"emit FileFailed 2 FILE_CANCELLED"});
    const auto late = host.respond(2, true);  // the user answers a dialog that is gone
    ASSERT_TRUE(std::holds_alternative<FileActions>(late));
    EXPECT_TRUE(std::get<FileActions>(late).empty());

    // Accepted, part file waiting for its stream: cancelled locally, the part file goes.
    host.on_offer({4, "b.txt", 1});
    ASSERT_EQ(describe(respond_and_prepare(host, 4, true, downloads())).size(), 2u);
    ASSERT_TRUE(fs::exists(downloads() / "b.txt.part"));
    EXPECT_EQ(describe(host.cancel(4)),
              (Lines{"send FileCancel 4", "emit FileFailed 4 FILE_CANCELLED"}));
    // Until its stream is claimed the state owns the part file, so removing the transfer deletes
    // it and no task has to be stopped.
    EXPECT_FALSE(fs::exists(downloads() / "b.txt.part"));

    // Receiving: the receiver task is stopped.
    host.on_offer({6, "c.txt", 1});
    ASSERT_EQ(describe(respond_and_prepare(host, 6, true, downloads())).size(), 2u);
    ASSERT_TRUE(host.claim_data_stream(6));
    EXPECT_EQ(describe(host.on_cancel({6})), (Lines{"stop 6", "emit FileFailed 6 FILE_CANCELLED"}));
    // A stopped task may still report its own failure afterwards. The transfer is gone by then, so
    // the user does not get a second failure for it.
    EXPECT_EQ(describe(host.receiver_failed(6, ErrorCode::ConnTimeout)), Lines{});

    // Outgoing, offered and then sending.
    const std::uint32_t offered = offer(host, small_);
    EXPECT_EQ(describe(host.cancel(offered)),
              (Lines{"send FileCancel 1", "emit FileFailed 1 FILE_CANCELLED"}));
    const std::uint32_t sending = offer(host, small_);
    // The acceptance starts the sender, which is what turns the next cancel into a stop action;
    // the offer with id 1 above had no task yet.
    host.on_answer({sending, true});
    EXPECT_EQ(describe(host.on_cancel({sending})),
              (Lines{"stop 3", "emit FileFailed 3 FILE_CANCELLED"}));

    // An unknown id is ignored in both directions. This happens in normal use when a cancel
    // crosses with the end of a transfer.
    EXPECT_EQ(describe(host.cancel(99)), Lines{});
    EXPECT_EQ(describe(host.on_cancel({99})), Lines{});
    EXPECT_EQ(host.pending_count() + host.incoming_count() + host.outgoing_count(), 0u);
}

TEST_F(FileTransferStateTest, ReceiverFailureAndLateAcceptance) {
    FileTransferState host(Role::Host, permission::all, four_gib);
    host.on_offer({2, "a.txt", 1});
    ASSERT_EQ(describe(respond_and_prepare(host, 2, true, downloads())).size(), 2u);
    ASSERT_TRUE(host.claim_data_stream(2));
    // The sender may still be sending or waiting for its confirmation, so a failure on the
    // receiving side is passed on as a FileCancel.
    EXPECT_EQ(describe(host.receiver_failed(2, ErrorCode::FileHashMismatch)),
              (Lines{"send FileCancel 2", "emit FileFailed 2 FILE_HASH_MISMATCH"}));

    // Cancelled while its part file was being made: the part file is dropped and deleted.
    host.on_offer({4, "late.txt", 1});
    // respond only returns a plan, since making the part file happens outside the state. In the
    // time between this call and accepted, the peer's cancel can arrive, and the test plays that
    // order by hand.
    auto decision = host.respond(4, true);
    ASSERT_TRUE(std::holds_alternative<AcceptPlan>(decision));
    auto part = PartFile::create(downloads(), std::get<AcceptPlan>(decision).name);
    ASSERT_TRUE(part);
    EXPECT_EQ(describe(host.on_cancel({4})), Lines{"emit FileFailed 4 FILE_CANCELLED"});
    // The part file is moved in although its transfer no longer exists. Dropping the object
    // deletes the file, and no answer goes out because the peer has already cancelled.
    EXPECT_EQ(describe(host.accepted(4, std::move(*part))), Lines{});
    EXPECT_FALSE(fs::exists(downloads() / "late.txt.part"));

    // The destination cannot be made: refused with FILE_IO.
    std::ofstream(temp_.path() / "not-a-folder") << "x";
    host.on_offer({6, "io.txt", 1});
    // A plain file stands where the folder should be, so no part file can be made. The peer has
    // not been told yes yet, so the refusal is a negative FileAnswer and not a FileCancel.
    EXPECT_EQ(describe(respond_and_prepare(host, 6, true, temp_.path() / "not-a-folder")),
              (Lines{"send FileAnswer 6 0", "emit FileFailed 6 FILE_IO"}));
    EXPECT_EQ(host.incoming_count(), 0u);
}

TEST_F(FileTransferStateTest, MessagesAreRoutedOnlyWhenTheyAreFileMessages) {
    FileTransferState host(Role::Host, permission::all, four_gib);
    // No value means that the message is not about files and belongs to another handler. That
    // differs from an empty list, returned below for a file message that needs no action.
    EXPECT_FALSE(host.on_message(SessionMessage{msg::Chat{"hi"}}));
    const auto offered = host.on_message(SessionMessage{msg::FileOffer{2, "x.txt", 1}});
    ASSERT_TRUE(offered);
    EXPECT_EQ(describe(*offered), Lines{"emit FileOffer 2 x.txt 1"});
    const auto cancelled = host.on_message(SessionMessage{msg::FileCancel{2}});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(describe(*cancelled), Lines{"emit FileFailed 2 FILE_CANCELLED"});
    // Id 2 was the peer's own offer and is already cancelled, so no outgoing transfer matches the
    // answer. The message still counts as handled.
    const auto answered = host.on_message(SessionMessage{msg::FileAnswer{2, true}});
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->empty());
}

}  // namespace
}  // namespace varnik::session::files
