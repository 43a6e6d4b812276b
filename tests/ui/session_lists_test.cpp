// The chat and file list models the screens show, fed by the controller through the view model,
// and the queue that carries a session's events to the UI thread under a flood.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <thread>

#include "core/providers.hpp"
#include "fake_data_sources.hpp"
#include "features/connection/data/session_event_queue.hpp"
#include "features/connection/presentation/session_list_models.hpp"
#include "features/connection/presentation/session_view_model.hpp"

namespace varnik::app {
namespace {

using testing::FakeSessionDataSource;

// Every structural signal of a model, as text: "insert 3-4", "remove 0-0", "changed 2-2",
// "reset".
class ModelSignals {
  public:
    explicit ModelSignals(QAbstractItemModel& model) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                             add("insert", first, last);
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) {
                             add("remove", first, last);
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& from, const QModelIndex& to) {
                             add("changed", from.row(), to.row());
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset,
                         [this] { seen.push_back("reset"); });
    }
    // What came since the last call.
    std::vector<std::string> take() { return std::exchange(seen, {}); }

  private:
    void add(const char* what, int first, int last) {
        seen.push_back(std::string(what) + " " + std::to_string(first) + "-" +
                       std::to_string(last));
    }
    std::vector<std::string> seen;
};

using Lines = std::vector<std::string>;

QVariantMap row(const QAbstractItemModel& model, int index) {
    return model.data(model.index(index, 0), model.roleNames().key("modelData")).toMap();
}

class SessionListsTest : public ::testing::Test {
  protected:
    SessionListsTest()
        : source(std::make_shared<FakeSessionDataSource>()),
          providers({.sessionDataSource = source, .deviceName = QStringLiteral("test-device")}),
          controller(**providers.sessionController()),
          viewModel(controller),
          chatTester(viewModel.chat(), QAbstractItemModelTester::FailureReportingMode::Fatal),
          filesTester(viewModel.files(), QAbstractItemModelTester::FailureReportingMode::Fatal) {}

    void activeHost() {
        controller.startHost();
        source->stream().send(SessionActive{QStringLiteral("Viewer"), {SessionPermission::view}});
    }
    void send(const SessionEvent& event) { source->stream().send(event); }

    std::shared_ptr<FakeSessionDataSource> source;
    Providers providers;
    SessionController& controller;
    SessionViewModel viewModel;
    QAbstractItemModelTester chatTester;
    QAbstractItemModelTester filesTester;
};

// Each line is one inserted row; past the cap the oldest row goes as the newest comes; a new
// session starts the list afresh. The peer's lines are counted also once they have left.
TEST_F(SessionListsTest, ChatRowsAreInsertedAndTrimmedOneByOne) {
    activeHost();
    ChatListModel& chat = *viewModel.chat();
    ModelSignals seen(chat);
    send(TextReceived{QStringLiteral("first")});
    controller.sendText(QStringLiteral("mine"));
    source->completeAll();
    EXPECT_EQ(seen.take(), (Lines{"insert 0-0", "insert 1-1"}));
    EXPECT_EQ(row(chat, 0).value(QStringLiteral("text")), QStringLiteral("first"));
    EXPECT_EQ(row(chat, 1).value(QStringLiteral("mine")), true);

    for (int i = 2; i < maxChatMessages; ++i) {
        send(TextReceived{QString::number(i)});
    }
    seen.take();
    send(TextReceived{QStringLiteral("one more")});
    EXPECT_EQ(seen.take(), (Lines{"remove 0-0", "insert 999-999"}));
    EXPECT_EQ(chat.count(), maxChatMessages);
    EXPECT_EQ(row(chat, 0).value(QStringLiteral("text")), QStringLiteral("mine"));
    EXPECT_EQ(chat.peerTotal(), maxChatMessages);

    controller.reset();
    source->completeAll();
    EXPECT_EQ(seen.take(), Lines{"reset"});
    EXPECT_EQ(chat.count(), 0);
    EXPECT_EQ(chat.peerTotal(), 0);
}

// A progress step or a finish changes its own row and nothing else; dismissing removes that row;
// the offers waiting for an answer are counted.
TEST_F(SessionListsTest, ATransferChangeTouchesOnlyItsRow) {
    activeHost();
    TransferListModel& files = *viewModel.files();
    ModelSignals seen(files);
    send(FileOffered{2, QStringLiteral("a.txt"), 10});
    send(FileTransferStarted{1, QStringLiteral("b.txt"), 100, true});
    send(FileTransferStarted{4, QStringLiteral("c.txt"), 100, false});
    EXPECT_EQ(seen.take(), (Lines{"insert 0-0", "insert 1-1", "insert 2-2"}));
    EXPECT_EQ(files.offeredCount(), 1);

    send(FileTransferProgress{1, 40});
    EXPECT_EQ(seen.take(), Lines{"changed 1-1"});
    EXPECT_EQ(row(files, 1).value(QStringLiteral("fraction")).toDouble(), 0.4);
    send(FileTransferProgress{7, 40});  // no such transfer
    send(ClipboardReceived{3});         // nothing about the files
    EXPECT_EQ(seen.take(), Lines{});
    send(FileTransferFinished{4, QStringLiteral("/tmp/c.txt")});
    EXPECT_EQ(seen.take(), Lines{"changed 2-2"});
    EXPECT_EQ(row(files, 2).value(QStringLiteral("status")), QStringLiteral("done"));

    controller.dismissFile(4);
    controller.respondToFile(2, false);
    source->completeAll();
    EXPECT_EQ(seen.take(), (Lines{"remove 2-2", "remove 0-0"}));
    EXPECT_EQ(files.count(), 1);
    EXPECT_EQ(files.offeredCount(), 0);
}

// At the cap a new row pushes out the oldest finished row, one removal and one insertion.
TEST_F(SessionListsTest, TransferRowsPastTheCapLeaveOneByOne) {
    activeHost();
    TransferListModel& files = *viewModel.files();
    send(FileTransferStarted{1, QStringLiteral("running"), 100, true});
    for (std::uint32_t id = 100; id < 100 + maxTransferRows - 1; ++id) {
        send(FileTransferFailed{id, QStringLiteral("FILE_IO")});
    }
    ModelSignals seen(files);
    send(FileTransferFailed{5000, QStringLiteral("FILE_IO")});
    EXPECT_EQ(seen.take(), (Lines{"remove 1-1", "insert 499-499"}));
    EXPECT_EQ(files.count(), maxTransferRows);
    EXPECT_EQ(row(files, 0).value(QStringLiteral("id")).toUInt(), 1u);
}

// ---- the way to the UI thread ----

// Counts the queued calls that reach it.
class CountingReceiver : public QObject {
  public:
    int calls = 0;
    bool event(QEvent* event) override {
        if (event->type() == QEvent::MetaCall) {
            ++calls;
        }
        return QObject::event(event);
    }
};

QString text(const SessionEvent& event) {
    return std::get<TextReceived>(event).text;
}

// A peer floods chat, a transfer's progress and whole pictures while the UI thread is busy: what
// waits stays within the chat's cap and a few, and the UI thread gets one call per batch, not one
// per event (a batch ends after batchSize events or batchTime, so how many calls depends on the
// machine; never more than the events that waited). Then it receives, in order: the start, the newest progress and picture, the newest
// maxChatMessages lines and the finish.
TEST(SessionEventQueueTest, AFloodWaitsBoundedAndReachesTheUiInBatches) {
    int argc = 1;
    char name[] = "session_lists_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CountingReceiver receiver;
    auto poster = std::make_shared<UiPoster>(&receiver);
    std::vector<SessionEvent> delivered;
    auto queue = std::make_shared<SessionEventQueue>(
        poster, [&](const SessionEvent& event) { delivered.push_back(event); });

    constexpr int flood = 30000;
    std::size_t most = 0;
    std::thread core([&] {
        queue->push(FileTransferStarted{2, QStringLiteral("f"), flood, false});
        for (int i = 0; i < flood; ++i) {
            queue->push(TextReceived{QString::number(i)});
            queue->push(FileTransferProgress{2, i});
            queue->push(ScreenImage{1, 1, QByteArray(4, char(i))});
            most = std::max(most, queue->size());
        }
        queue->push(FileTransferFinished{2, QStringLiteral("/tmp/f")});
    });
    core.join();
    EXPECT_LE(most, std::size_t(maxChatMessages) + 3);
    EXPECT_TRUE(delivered.empty()) << "nothing runs before the UI thread does";

    for (int turn = 0; turn < 1000 && queue->size() > 0; ++turn) {
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(queue->size(), 0u);
    const std::size_t waited = std::size_t(maxChatMessages) + 4;
    EXPECT_LE(receiver.calls, int(waited) + 1);

    ASSERT_EQ(delivered.size(), waited);
    EXPECT_TRUE(std::holds_alternative<FileTransferStarted>(delivered[0]));
    EXPECT_EQ(std::get<FileTransferProgress>(delivered[1]).done, flood - 1);
    EXPECT_EQ(std::get<ScreenImage>(delivered[2]).rgba, QByteArray(4, char(flood - 1)));
    EXPECT_EQ(text(delivered[3]), QString::number(flood - maxChatMessages));
    EXPECT_EQ(text(delivered[waited - 2]), QString::number(flood - 1));
    EXPECT_TRUE(std::holds_alternative<FileTransferFinished>(delivered.back()));
    for (std::size_t i = 4; i < waited - 1; ++i) {
        ASSERT_EQ(text(delivered[i]).toInt(), text(delivered[i - 1]).toInt() + 1) << i;
    }
}

// Progress is folded only into a progress that is still the last word on its transfer: after
// another event about it, or once delivered, the next one waits on its own, and every kind of
// event keeps its place.
TEST(SessionEventQueueTest, FoldingKeepsTheOrderOfEachTransfer) {
    int argc = 1;
    char name[] = "session_lists_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QObject receiver;
    auto poster = std::make_shared<UiPoster>(&receiver);
    std::vector<std::string> delivered;
    auto queue = std::make_shared<SessionEventQueue>(poster, [&](const SessionEvent& event) {
        if (const auto* p = std::get_if<FileTransferProgress>(&event)) {
            delivered.push_back("progress " + std::to_string(p->id) + " " +
                                std::to_string(p->done));
        } else if (const auto* f = std::get_if<FileTransferFinished>(&event)) {
            delivered.push_back("finished " + std::to_string(f->id));
        } else if (std::holds_alternative<ScreenFrame>(event)) {
            delivered.push_back("tile");
        } else if (const auto* image = std::get_if<ScreenImage>(&event)) {
            delivered.push_back("image " + std::to_string(image->width));
        } else {
            delivered.push_back("other");
        }
    });
    queue->push(FileTransferProgress{1, 10});
    queue->push(FileTransferProgress{3, 5});
    queue->push(FileTransferProgress{1, 20});
    queue->push(FileTransferFinished{1, std::nullopt});
    queue->push(FileTransferProgress{1, 30});  // (a late one) after the finish, on its own
    queue->push(ScreenImage{1, 1, QByteArray(4, 0)});
    queue->push(ScreenFrame{});
    queue->push(ScreenImage{2, 1, QByteArray(8, 0)});  // a tile in between: both stay
    queue->push(ScreenImage{3, 1, QByteArray(12, 0)});
    QCoreApplication::processEvents();
    queue->push(FileTransferProgress{3, 6});  // the earlier one is delivered: on its own
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, (std::vector<std::string>{"progress 1 20", "progress 3 5", "finished 1",
                                                   "progress 1 30", "image 1", "tile", "image 3",
                                                   "progress 3 6"}));
}

}  // namespace
}  // namespace varnik::app
