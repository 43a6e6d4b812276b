// The viewer's screen receiver over a real QUIC connection on loopback: records reach the
// session's inbox as they were sent, an over-long record ends the receiver, a second
// announcement reads the newer stream, and ScreenStopped lets go of the stream.

#include <gtest/gtest.h>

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
#include "session/frame_decoding.hpp"
#include "session/screen_records.hpp"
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
    co_return co_await conn.open_typed_stream(screen_stream_kind, {});
}

// The payload of the next inbox item, or a text saying what came instead.
awaitable<std::string> next_record(std::shared_ptr<InboxChannel> inbox) {
    asio::error_code ec;
    auto item = co_await inbox->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return "inbox closed";
    }
    auto* record = std::get_if<inbox::ScreenRecord>(&item);
    if (record == nullptr) {
        co_return "another item";
    }
    co_return std::string(as_text(record->payload));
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

    awaitable<bool> announce(int times) {
        for (int i = 0; i < times; ++i) {
            co_await screen_->screen_started(*viewer_conn_);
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
    std::string record() { return viewer_.run(next_record(inbox_)); }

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

TEST_F(ScreenReceiverTest, RecordsArriveWholeAndInOrderUntilAnOverlongOne) {
    ASSERT_TRUE(viewer_.run(announce(1)));
    // Whatever a record holds is passed on; the session's dispatch decides what it is.
    const std::vector<std::string> records = {std::string(1, '\0') + "tile", "\x01\x01 packet",
                                              "\x07 junk", std::string(300'000, 'x')};
    auto stopped = host_.start(send_then_overlong(*host_conn_, records));
    for (const auto& r : records) {
        EXPECT_EQ(record(), r);
    }
    // The receiver refused the over-long record by stopping the stream.
    auto answer = wait(std::move(stopped));
    EXPECT_TRUE(answer.has_value()) << answer.error().text();
}

awaitable<std::vector<std::string>> two_streams(net::QuicConnection& conn) {
    std::vector<std::string> out;
    auto older = co_await open_screen(conn);
    auto newer = co_await open_screen(conn);
    if (!older || !newer) {
        co_return out;
    }
    (void)co_await net::write_frame(*older, as_bytes("older"));
    (void)co_await net::write_frame(*newer, as_bytes("newer"));
    // The older stream is let go by the viewer without being read.
    auto stopped = co_await older->stopped();
    out.push_back(stopped ? "older stopped" : stopped.error().text());
    co_return out;
}

TEST_F(ScreenReceiverTest, SecondAnnouncementReadsTheNewerStream) {
    // Both announcements before either stream arrives: the first receiver never took one.
    ASSERT_TRUE(viewer_.run(announce(2)));
    auto sent = host_.start(two_streams(*host_conn_));
    EXPECT_EQ(record(), "newer");
    EXPECT_EQ(wait(std::move(sent)), std::vector<std::string>{"older stopped"});
}

awaitable<net::NetResult<std::uint64_t>> one_record_then_wait(net::QuicConnection& conn,
                                                              std::string text) {
    auto stream = co_await open_screen(conn);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    (void)co_await net::write_frame(*stream, as_bytes(text));
    co_return co_await stream->stopped();
}

TEST_F(ScreenReceiverTest, ScreenStoppedLetsGoOfTheStreamAndTheNextAnnouncementReadsAgain) {
    ASSERT_TRUE(viewer_.run(announce(1)));
    auto first = host_.start(one_record_then_wait(*host_conn_, "first"));
    EXPECT_EQ(record(), "first");
    ASSERT_TRUE(viewer_.run(stop_receiver()));
    auto let_go = wait(std::move(first));
    EXPECT_TRUE(let_go.has_value()) << let_go.error().text();

    ASSERT_TRUE(viewer_.run(announce(1)));
    auto second = host_.start(one_record_then_wait(*host_conn_, "second"));
    EXPECT_EQ(record(), "second");
    ASSERT_TRUE(viewer_.run(stop_screen()));
    EXPECT_TRUE(wait(std::move(second)).has_value());
}

}  // namespace
}  // namespace varnik::session
