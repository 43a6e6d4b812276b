// The viewer's screen receiver over a real QUIC connection on loopback: tiles reach the update
// queue as they were sent (whatever is not a screen payload is skipped), an over-long record ends
// the receiver, a second announcement reads the newer stream, a stream that overtakes its
// announcement waits for it, and ScreenStopped lets go of the stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"
#include "session/active_phase.hpp"
#include "session/frame_decoding.hpp"
#include "session/screen_records.hpp"
#include "session/streams.hpp"
#include "session/viewer_screen.hpp"
#include "support/band_jpeg.hpp"
#include "support/side_thread.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

using varnik::testing::Side;
using varnik::testing::wait;

Bytes be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

awaitable<net::NetResult<net::SendStream>> open_screen(net::QuicConnection& conn) {
    co_return co_await open_stream(conn, StreamKind::Screen, {});
}

// A small real JPEG: the receiver reads its header to check that the tile fits its frame.
const Bytes& tile_jpeg() {
    static const Bytes jpeg = testing::band_jpeg(16, 16);
    return jpeg;
}

// A tile record whose JPEG bytes are the small JPEG followed by `text`, which a decoder ignores
// after the image's end: the receiver passes the bytes on without decoding them.
std::string tile(std::string_view text) {
    Bytes jpeg = tile_jpeg();
    jpeg.insert(jpeg.end(), text.begin(), text.end());
    Bytes out;
    encode_tile_payload(out, TileHeader{1920, 1080, 0, 128}, jpeg);
    return std::string(as_text(out));
}

// The JPEG bytes of the next update, or a text saying what came instead.
awaitable<std::string> next_tile(std::shared_ptr<EventChannel> events) {
    asio::error_code ec;
    auto event = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return "updates closed";
    }
    if (std::holds_alternative<event::ScreenStopped>(event)) {
        co_return "screen stopped";
    }
    auto* frame = std::get_if<event::ScreenFrame>(&event);
    if (frame == nullptr) {
        co_return "another update";
    }
    if (frame->frame_width != 1920 || frame->frame_height != 1080 || frame->y != 128) {
        co_return "a tile with another header";
    }
    const Bytes& jpeg = tile_jpeg();
    if (jpeg.empty() || frame->jpeg.size() < jpeg.size() ||
        !std::equal(jpeg.begin(), jpeg.end(), frame->jpeg.begin())) {
        co_return "a tile with other JPEG bytes";
    }
    co_return std::string(as_text(frame->jpeg).substr(jpeg.size()));
}

class ScreenReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto host_id = identity::create_identity();
        auto viewer_id = identity::create_identity();
        ASSERT_TRUE(host_id && viewer_id);
        auto host_socket = net::open_session_socket(host_.io().get_executor());
        auto viewer_socket = net::open_session_socket(viewer_.io().get_executor());
        ASSERT_TRUE(host_socket && viewer_socket);
        auto host = net::create_endpoint(host_.strand(), std::move(*host_socket), *host_id);
        auto viewer = net::create_endpoint(viewer_.strand(), std::move(*viewer_socket), *viewer_id);
        ASSERT_TRUE(host && viewer);
        host_endpoint_ = std::move(*host);
        viewer_endpoint_ = std::move(*viewer);

        auto accepted = host_.start(host_endpoint_->accept_connection());
        asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"),
                                        host_endpoint_->local_port());
        auto connected = viewer_.run(viewer_endpoint_->connect(address, (*host_id)->fingerprint));
        auto host_side = wait(std::move(accepted));
        ASSERT_TRUE(connected && host_side);
        host_conn_.emplace(std::move(*host_side));
        viewer_conn_.emplace(std::move(*connected));

        inbox_ = std::make_shared<InboxChannel>(viewer_.strand(), Inbox::capacity);
        events_ = std::make_shared<EventChannel>(viewer_.strand(), event_queue_capacity);
        screen_ = std::make_unique<ViewerScreen>(viewer_.strand(), inbox_, events_);
        viewer_.run(take_screen_streams());
    }

    void TearDown() override {
        if (screen_) {
            viewer_.run(stop_screen());
        }
        host_.freeze();
        viewer_.freeze();
        screen_.reset();
        host_conn_.reset();
        viewer_conn_.reset();
        host_endpoint_.reset();
        viewer_endpoint_.reset();
    }

    awaitable<bool> take_screen_streams() {
        viewer_conn_->take_stream_kind(static_cast<std::uint8_t>(StreamKind::Screen));
        co_return true;
    }
    awaitable<bool> announce(int times) {
        for (int i = 0; i < times; ++i) {
            co_await screen_->screen_started();
        }
        co_return true;
    }
    // Hands the next `count` screen streams to the screen as they arrive, as the active phase
    // does; false when the connection ended first.
    awaitable<bool> hand_over(int count) {
        for (int i = 0; i < count; ++i) {
            auto incoming = co_await viewer_conn_->accept_uni();
            if (!incoming) {
                co_return false;
            }
            co_await screen_->stream_arrived(std::move(incoming->stream));
        }
        co_return true;
    }
    awaitable<bool> stop_receiver() {
        co_await screen_->screen_stopped();
        co_return true;
    }
    awaitable<bool> stop_screen() {
        co_await screen_->stop();
        co_return true;
    }
    std::string record() { return viewer_.run(next_tile(events_)); }
    // Whether the update queue has no room left. A probe that finds room stays in the queue and
    // takes a place as a tile would.
    awaitable<bool> updates_full() {
        SessionEvent probe = event::Preparing{};
        co_return !events_->try_send(asio::error_code{}, std::move(probe));
    }
    // Takes every update waiting in the queue; how many were tiles and how many in all.
    awaitable<std::pair<std::size_t, std::size_t>> drain_updates() {
        std::size_t tiles = 0;
        std::size_t all = 0;
        while (events_->try_receive([&](asio::error_code, SessionEvent e) {
            tiles += std::holds_alternative<event::ScreenFrame>(e) ? 1 : 0;
        })) {
            ++all;
        }
        co_return std::pair{tiles, all};
    }
    awaitable<bool> close_core(SessionCore& core) {
        co_await core.control().close();
        co_await core.network().close();
        co_return true;
    }

    // Declared first so that they go last.
    Side host_;
    Side viewer_;
    std::unique_ptr<net::QuicEndpoint> host_endpoint_;
    std::unique_ptr<net::QuicEndpoint> viewer_endpoint_;
    std::optional<net::QuicConnection> host_conn_;
    std::optional<net::QuicConnection> viewer_conn_;
    std::shared_ptr<InboxChannel> inbox_;
    std::shared_ptr<EventChannel> events_;
    std::unique_ptr<ViewerScreen> screen_;
};

// Writes `records`, then a length one byte over the limit; the result is how the viewer's side
// answered that: the code it stopped the stream with.
awaitable<net::NetResult<std::uint64_t>> send_then_overlong(net::QuicConnection& conn,
                                                            std::vector<std::string> records) {
    auto stream = co_await open_screen(conn);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    for (const auto& r : records) {
        if (auto written = co_await net::write_frame(*stream, as_bytes(r)); !written) {
            co_return std::unexpected(written.error());
        }
    }
    const Bytes header = be32(static_cast<std::uint32_t>(screen_record_limit + 1));
    if (auto written = co_await stream->write_all(header); !written) {
        co_return std::unexpected(written.error());
    }
    co_return co_await stream->stopped();
}

TEST_F(ScreenReceiverTest, TilesArriveWholeAndInOrderUntilAnOverlongOne) {
    ASSERT_TRUE(viewer_.run(announce(1)));
    auto handed = viewer_.start(hand_over(1));
    // A record that is no screen payload is skipped; the tiles around it arrive in order.
    const std::vector<std::string> records = {tile("first"), "\x07 junk", tile("second"),
                                              tile(std::string(300'000, 'x'))};
    auto stopped = host_.start(send_then_overlong(*host_conn_, records));
    EXPECT_EQ(record(), "first");
    EXPECT_EQ(record(), "second");
    EXPECT_EQ(record(), std::string(300'000, 'x'));
    // The receiver refused the over-long record by stopping the stream.
    auto answer = wait(std::move(stopped));
    EXPECT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_TRUE(wait(std::move(handed)));
}

awaitable<std::vector<std::string>> two_streams(net::QuicConnection& conn) {
    std::vector<std::string> out;
    auto older = co_await open_screen(conn);
    auto newer = co_await open_screen(conn);
    if (!older || !newer) {
        co_return out;
    }
    const std::string older_tile = tile("older");
    const std::string newer_tile = tile("newer");
    (void)co_await net::write_frame(*older, as_bytes(older_tile));
    (void)co_await net::write_frame(*newer, as_bytes(newer_tile));
    // The older stream is let go by the viewer without being read.
    auto stopped = co_await older->stopped();
    out.push_back(stopped ? "older stopped" : stopped.error().text());
    co_return out;
}

TEST_F(ScreenReceiverTest, SecondAnnouncementReadsTheNewerStream) {
    // Both announcements before either stream arrives: the first receiver never took one.
    ASSERT_TRUE(viewer_.run(announce(2)));
    auto handed = viewer_.start(hand_over(2));
    auto sent = host_.start(two_streams(*host_conn_));
    EXPECT_EQ(record(), "newer");
    EXPECT_TRUE(wait(std::move(handed)));
    EXPECT_EQ(wait(std::move(sent)), std::vector<std::string>{"older stopped"});
}

awaitable<net::NetResult<std::uint64_t>> one_record_then_wait(net::QuicConnection& conn,
                                                              std::string text) {
    auto stream = co_await open_screen(conn);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    const std::string record = tile(text);
    (void)co_await net::write_frame(*stream, as_bytes(record));
    co_return co_await stream->stopped();
}

TEST_F(ScreenReceiverTest,
       ScreenStoppedLetsGoOfTheStreamSaysSoAndTheNextAnnouncementReadsAgain) {
    ASSERT_TRUE(viewer_.run(announce(1)));
    auto handed = viewer_.start(hand_over(2));
    auto first = host_.start(one_record_then_wait(*host_conn_, "first"));
    EXPECT_EQ(record(), "first");
    ASSERT_TRUE(viewer_.run(stop_receiver()));
    // The user interface is told, after the last tile of the stopped share.
    EXPECT_EQ(record(), "screen stopped");
    auto let_go = wait(std::move(first));
    EXPECT_TRUE(let_go.has_value()) << let_go.error().text();

    ASSERT_TRUE(viewer_.run(announce(1)));
    auto second = host_.start(one_record_then_wait(*host_conn_, "second"));
    EXPECT_EQ(record(), "second");
    EXPECT_TRUE(wait(std::move(handed)));
    ASSERT_TRUE(viewer_.run(stop_screen()));
    EXPECT_TRUE(wait(std::move(second)).has_value());
}

TEST_F(ScreenReceiverTest, AStreamAheadOfItsAnnouncementWaitsForIt) {
    // The stream can overtake the ScreenStarted that announces it (they travel on different
    // streams); it is read once the announcement arrives.
    auto handed = viewer_.start(hand_over(1));
    auto sent = host_.start(one_record_then_wait(*host_conn_, "early"));
    EXPECT_TRUE(wait(std::move(handed)));
    ASSERT_TRUE(viewer_.run(announce(1)));
    EXPECT_EQ(record(), "early");
    ASSERT_TRUE(viewer_.run(stop_screen()));
    EXPECT_TRUE(wait(std::move(sent)).has_value());
}

// Writes tile records on a screen stream until the viewer lets go of it: a host streaming as fast
// as the connection takes it.
awaitable<bool> flood(net::QuicConnection& conn) {
    auto stream = co_await open_screen(conn);
    if (!stream) {
        co_return false;
    }
    const std::string record = tile(std::string(64 * 1024, 'f'));
    for (;;) {
        if (auto written = co_await net::write_frame(*stream, as_bytes(record)); !written) {
            co_return true;
        }
    }
}

awaitable<SessionOutcome> run_viewer_phase(SessionCore& core) {
    ActivePhase phase(core);
    phase.add(make_viewer_screen(core));
    co_return co_await phase.run();
}

// The viewer's active phase with its screen, and the updates nobody reads: a user interface that
// has fallen behind. The phase must still end at once on a local close or the peer's Bye, with or
// without a screen stream pressing records on it.
struct Ending {
    bool flooded;
    bool bye;  // the peer's Bye, else a local close
};

class ScreenBurstTest : public ScreenReceiverTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ScreenBurstTest, ABurstOfScreenRecordsDelaysNeitherACloseNorABye) {
    auto commands = std::make_shared<CommandChannel>(viewer_.strand(), command_queue_capacity);
    SessionCore core(viewer_.strand(), SessionConfig{}, commands, events_);
    core.network().set_connection(*viewer_conn_);
    auto inbox = core.inbox().channel();
    ASSERT_TRUE(
        inbox->try_send(asio::error_code{}, InboxItem{inbox::Message{msg::ScreenStarted{}}}));
    auto phase = viewer_.start(run_viewer_phase(core));

    std::optional<std::future<bool>> flooding;
    if (GetParam().flooded) {
        flooding = host_.start(flood(*host_conn_));
        // The update queue fills up with tiles the user interface does not take.
        for (int i = 0; i < 600 && !viewer_.run(updates_full()); ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }

    InboxItem ending = GetParam().bye ? InboxItem{inbox::Message{msg::Bye{}}}
                                      : InboxItem{SessionCommand{command::Close{}}};
    ASSERT_TRUE(inbox->try_send(asio::error_code{}, std::move(ending)));
    // Far more than an end takes, far less than a stream that is never let go of.
    ASSERT_EQ(phase.wait_for(10s), std::future_status::ready);
    auto outcome = phase.get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt);
    // The flood had filled the update queue: the receiver was waiting for room when the end came.
    auto [tiles, all] = viewer_.run(drain_updates());
    if (GetParam().flooded) {
        EXPECT_EQ(all, event_queue_capacity);
        EXPECT_GE(tiles, 1u);
    } else {
        EXPECT_EQ(all, 0u);
    }
    if (flooding) {
        // The viewer stopped the screen stream, which ended the host's writing.
        EXPECT_TRUE(wait(std::move(*flooding)));
    }
    viewer_.run(close_core(core));
}

INSTANTIATE_TEST_SUITE_P(Endings, ScreenBurstTest,
                         ::testing::Values(Ending{false, false}, Ending{true, false},
                                           Ending{false, true}, Ending{true, true}),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param.flooded ? "Flooded" : "Quiet") +
                                    (info.param.bye ? "Bye" : "Close");
                         });

}  // namespace
}  // namespace varnik::session
