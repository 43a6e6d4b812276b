// Screen streaming over a real QUIC connection on loopback: the host's run writes screen records
// on a screen stream that the viewer side reads; stopping the run, or the viewer abandoning the
// stream, ends the sending task and the capture thread.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "common/log.hpp"
#include "media/synthetic_frames.hpp"
#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"
#include "session/screen_records.hpp"
#include "session/screen_streaming.hpp"
#include "session/streams.hpp"
#include "support/side_thread.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

using varnik::testing::Side;
using varnik::testing::wait;

// Together these fix the record count the tests rely on: a full-width picture of 256 rows makes
// two bands of 128 rows, so one complete frame arrives as two tile records.
constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 256;  // two bands

// Gives all four bytes of a pixel the same value, rising by one per pixel and starting over after
// 89 pixels. With shade 7 the values run from 7 to 95. As 128 is not a multiple of 89, each row is
// shifted against the one above: row 1 starts at pixel 128, which is 39 steps into the pattern.
Bytes picture(std::uint8_t shade) {
    Bytes bgra(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < bgra.size(); ++i) {
        bgra[i] = static_cast<std::uint8_t>(shade + (i / 4) % 89);
    }
    return bgra;
}

// A still desktop that says when its capture session is released, which happens exactly when
// the capture thread leaves its loop.
class StillSource final : public media::FrameSource {
  public:
    explicit StillSource(std::shared_ptr<std::promise<void>> released)
        : released_(std::move(released)) {}
    // A promise can be fulfilled only once, so each source needs a promise of its own.
    ~StillSource() override { released_->set_value(); }

    std::uint32_t width() const override { return kWidth; }
    std::uint32_t height() const override { return kHeight; }
    std::expected<media::FrameOutcome, media::CaptureError> acquire(Bytes& frame) override {
        // Only the first call fills the frame. Later calls leave the caller's buffer untouched, so
        // anything sent after that repeats the first picture.
        if (first_) {
            first_ = false;
            frame = picture(7);
            return media::FrameOutcome::NewFrame;
        }
        std::this_thread::sleep_for(10ms);  // a real back-end waits for a new image like this
        return media::FrameOutcome::NoNewFrame;
    }

  private:
    std::shared_ptr<std::promise<void>> released_;
    bool first_ = true;
};

struct Received {
    std::vector<TileHeader> tiles;
    bool ended_after = false;  // the next read failed instead of delivering a record
};

// A viewer's session takes screen streams from the moment it is connected.
awaitable<bool> take_screen_streams(net::QuicConnection& connection) {
    connection.take_stream_kind(static_cast<std::uint8_t>(StreamKind::Screen));
    co_return true;
}

// Yields nothing both when accepting fails and when the stream is of another kind. The connection
// is held by reference and has to outlive the coroutine.
awaitable<std::optional<net::RecvStream>> next_screen_stream(net::QuicConnection& connection) {
    auto incoming = co_await connection.accept_uni();
    if (!incoming || incoming->kind != static_cast<std::uint8_t>(StreamKind::Screen)) {
        co_return std::nullopt;
    }
    co_return std::move(incoming->stream);
}

// Stops early at a failed read, an unparsable payload or a record that is not a tile. The caller
// sees this only as fewer than `count` headers, so it must check the size.
awaitable<std::vector<TileHeader>> read_tiles(net::RecvStream& stream, std::size_t count) {
    std::vector<TileHeader> tiles;
    for (std::size_t i = 0; i < count; ++i) {
        auto record = co_await net::read_frame(stream, screen_record_limit);
        if (!record) {
            break;
        }
        auto payload = parse_screen_payload(*record);
        auto* tile = payload ? std::get_if<TileRecord>(&*payload) : nullptr;
        if (tile == nullptr) {
            break;
        }
        // The pointer leads into this iteration's payload, so the header is copied out before the
        // payload goes away.
        tiles.push_back(tile->header);
    }
    co_return tiles;
}

// Discards records still under way and returns only once a read fails. It has no false result: a
// stream that stays open keeps it looping.
awaitable<bool> stream_ends(net::RecvStream& stream) {
    for (;;) {
        auto record = co_await net::read_frame(stream, screen_record_limit);
        if (!record) {
            co_return true;
        }
    }
}

awaitable<bool> stop_screen_stream(net::RecvStream& stream) {
    stream.stop();
    co_return true;
}

// Takes its arguments by value so that the coroutine owns them while it runs. The connection is a
// copy, and the fixture keeps its own handle.
awaitable<std::unique_ptr<ScreenRun>> start_run(asio::any_io_executor strand,
                                                StreamingParameters parameters,
                                                net::QuicConnection connection) {
    co_return start_streaming(strand, std::move(parameters), std::move(connection));
}

// Works on the caller's pointer, which must not be null, and leaves it empty. The run is destroyed
// only after its stop has completed, and the reset in TearDown then finds nothing left to do.
awaitable<bool> stop_run(std::unique_ptr<ScreenRun>& run) {
    co_await run->stop();
    run.reset();
    co_return true;
}

class ScreenStreamingQuicTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { log::init(); }

    void SetUp() override {
        host_id_ = make_identity();
        viewer_id_ = make_identity();
        host_endpoint_ = make_endpoint(host_, host_id_);
        viewer_endpoint_ = make_endpoint(viewer_, viewer_id_);
        ASSERT_TRUE(host_endpoint_ && viewer_endpoint_);
        // Accepting has to be under way without blocking the test thread, because it can finish
        // only when the viewer connects in the next statement.
        auto accepted = host_.start(host_endpoint_->accept_connection());
        auto connected = viewer_.run(viewer_endpoint_->connect(
            {asio::ip::make_address("127.0.0.1"), host_endpoint_->local_port()},
            host_id_->fingerprint));
        // Collected before the assertions, since a failing ASSERT leaves SetUp at once and the
        // accept would then still be pending.
        auto host_side = wait(std::move(accepted));
        ASSERT_TRUE(connected.has_value()) << connected.error().text();
        ASSERT_TRUE(host_side.has_value()) << host_side.error().text();
        host_connection_.emplace(std::move(*host_side));
        viewer_connection_.emplace(std::move(*connected));
        viewer_.run(take_screen_streams(*viewer_connection_));
    }

    // Both sides are frozen before the test thread touches their handles. The handles then go from
    // the inside out: stream and run, then connections, then endpoints.
    void TearDown() override {
        host_.freeze();
        viewer_.freeze();
        screen_.reset();
        run_.reset();
        host_connection_.reset();
        viewer_connection_.reset();
        host_endpoint_.reset();
        viewer_endpoint_.reset();
    }

    static identity::IdentityPtr make_identity() {
        auto made = identity::create_identity();
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        // The null result carries the failure on to the caller.
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }

    static std::unique_ptr<net::QuicEndpoint> make_endpoint(Side& side,
                                                            const identity::IdentityPtr& id) {
        auto socket = net::open_session_socket(side.io().get_executor());
        EXPECT_TRUE(socket.has_value());
        if (!socket) {
            return nullptr;
        }
        auto endpoint = net::create_endpoint(side.strand(), std::move(*socket), id, {});
        EXPECT_TRUE(endpoint.has_value());
        return endpoint ? std::move(*endpoint) : nullptr;
    }

    // The host's run must be started first, as the viewer's accept waits for the stream which that
    // run opens.
    void start(StreamingParameters parameters) {
        run_ = host_.run(start_run(host_.strand(), std::move(parameters), *host_connection_));
        screen_ = viewer_.run(next_screen_stream(*viewer_connection_));
        ASSERT_TRUE(screen_.has_value()) << "no screen stream arrived";
    }

    identity::IdentityPtr host_id_;
    identity::IdentityPtr viewer_id_;
    // Declared first so they go last: the run times outlive every handle below.
    Side host_;
    Side viewer_;
    std::unique_ptr<net::QuicEndpoint> host_endpoint_;
    std::unique_ptr<net::QuicEndpoint> viewer_endpoint_;
    std::optional<net::QuicConnection> host_connection_;
    std::optional<net::QuicConnection> viewer_connection_;
    std::unique_ptr<ScreenRun> run_;
    std::optional<net::RecvStream> screen_;
};

TEST_F(ScreenStreamingQuicTest, TilesArriveAsScreenRecordsUntilTheRunStops) {
    media::SyntheticFrames frames(kWidth, kHeight);
    StreamingParameters parameters;
    // The lambda refers to the local `frames`, so it must not be called after the test body has
    // returned.
    parameters.open_default = [&frames] { return frames.open_session(); };
    // Far longer than the test, so no periodic resend mixes with the two tiles of the one pushed
    // frame.
    parameters.refresh_interval = 24h;
    frames.push_frame(picture(1));
    start(parameters);

    auto tiles = viewer_.run(read_tiles(*screen_, 2));
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[0], (TileHeader{kWidth, kHeight, 0, 0}));
    // Both headers carry the whole picture's size, 128 by 256. Only the last number differs,
    // because the second band starts at row 128.
    EXPECT_EQ(tiles[1], (TileHeader{kWidth, kHeight, 0, 128}));

    // Stopping aborts the run: the capture thread is joined and the viewer's stream ends.
    EXPECT_TRUE(host_.run(stop_run(run_)));
    EXPECT_TRUE(viewer_.run(stream_ends(*screen_)));
}

TEST_F(ScreenStreamingQuicTest, ViewerAbandoningTheStreamEndsTheRunAndItsCaptureThread) {
    auto released = std::make_shared<std::promise<void>>();
    // Taken before the run starts; the test keeps the future while the source fulfils the promise
    // from the host's side.
    auto capture_released = released->get_future();
    StreamingParameters parameters;
    parameters.open_default =
        [released]() -> std::expected<media::CaptureSession, media::CaptureError> {
        return media::CaptureSession(std::make_unique<StillSource>(released));
    };
    // The still desktop goes out again and again, so the host keeps writing.
    parameters.refresh_interval = 20ms;
    start(parameters);

    auto tiles = viewer_.run(read_tiles(*screen_, 2));
    // Shows that records really flowed before the stream is abandoned.
    ASSERT_EQ(tiles.size(), 2u);
    viewer_.run(stop_screen_stream(*screen_));

    // A write fails, the sending task ends and the capture thread leaves its loop on its own.
    ASSERT_EQ(capture_released.wait_for(varnik::testing::liveness), std::future_status::ready);
    // Stopping must also complete for a run whose sending task has already ended.
    EXPECT_TRUE(host_.run(stop_run(run_)));
}

}  // namespace
}  // namespace varnik::session
