// QUIC transport over loopback: two endpoints in one process, each on its own run time and
// thread, so that one side can be frozen and look vanished to the other.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic_core.hpp"
#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"

namespace varnik::net {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;

// A generous bound that only turns a hang into a failure; nothing here measures speed.
constexpr auto kLiveness = 120s;

template <class T>
T wait(std::future<T> future) {
    if (future.wait_for(kLiveness) != std::future_status::ready) {
        ADD_FAILURE() << "a task did not complete";
        std::abort();  // the task still references this test's state
    }
    return future.get();
}

// One side's run time: an io_context on its own thread and the session strand.
class Side {
  public:
    Side() : strand_(asio::make_strand(io_)), work_(io_.get_executor()) {
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Side() { freeze(); }

    asio::any_io_executor strand() const { return strand_; }
    asio::io_context& io() { return io_; }

    template <class T>
    std::future<T> start(awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(strand_, boxed(std::move(task)),
                       [promise](std::exception_ptr e, std::optional<T> value) {
                           if (e) {
                               promise->set_exception(e);
                           } else {
                               promise->set_value(std::move(*value));
                           }
                       });
        return future;
    }

    template <class T>
    T run(awaitable<T> task) {
        return wait(start(std::move(task)));
    }

    // Stops the thread: nothing on this side runs any more, as if the process had vanished.
    void freeze() {
        io_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    // co_spawn needs a default-constructible result.
    template <class T>
    static awaitable<std::optional<T>> boxed(awaitable<T> task) {
        co_return co_await std::move(task);
    }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

awaitable<bool> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_awaitable);
    co_return true;
}

Bytes be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::string text_of(const Bytes& bytes) {
    return std::string(as_text(bytes));
}

class QuicTransportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        host_id_ = make_identity();
        viewer_id_ = make_identity();
        other_id_ = make_identity();
    }

    static identity::IdentityPtr make_identity() {
        auto made = identity::create_identity();
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }

    void TearDown() override {
        // Nothing runs any more; the handles can go on this thread.
        host_.freeze();
        viewer_.freeze();
        connections_.clear();
        endpoints_.clear();
    }

    QuicEndpoint& add_endpoint(Side& side, const identity::IdentityPtr& id,
                               TransportOptions options = {}) {
        auto socket = open_session_socket(side.io().get_executor());
        EXPECT_TRUE(socket.has_value());
        auto endpoint = create_endpoint(side.strand(), std::move(*socket), id, options);
        EXPECT_TRUE(endpoint.has_value()) << endpoint.error().text();
        endpoints_.push_back(std::move(*endpoint));
        return *endpoints_.back();
    }

    static udp::endpoint loopback(const QuicEndpoint& endpoint) {
        return {asio::ip::make_address("127.0.0.1"), endpoint.local_port()};
    }

    QuicConnection& keep(QuicConnection connection) {
        connections_.push_back(std::make_unique<QuicConnection>(std::move(connection)));
        return *connections_.back();
    }

    // Host accepts while the viewer connects; both must succeed.
    std::pair<QuicConnection*, QuicConnection*> connect_pair(QuicEndpoint& host,
                                                             QuicEndpoint& viewer) {
        auto accepted = host_.start(host.accept_connection());
        auto connected = viewer_.run(viewer.connect(loopback(host), host_id_->fingerprint));
        auto host_side = wait(std::move(accepted));
        EXPECT_TRUE(connected.has_value()) << connected.error().text();
        EXPECT_TRUE(host_side.has_value()) << host_side.error().text();
        if (!connected || !host_side) {
            return {nullptr, nullptr};
        }
        return {&keep(std::move(*host_side)), &keep(std::move(*connected))};
    }

    static inline identity::IdentityPtr host_id_;
    static inline identity::IdentityPtr viewer_id_;
    static inline identity::IdentityPtr other_id_;

    // Declared first so they go last: the run times outlive every handle below.
    Side host_;
    Side viewer_;
    std::vector<std::unique_ptr<QuicEndpoint>> endpoints_;
    std::vector<std::unique_ptr<QuicConnection>> connections_;
};

// ---- connection and identities ----

awaitable<std::string> viewer_says_hello(QuicConnection& conn) {
    auto control = co_await open_control(conn);
    if (!control) {
        co_return "open failed";
    }
    if (!co_await write_frame(control->send, as_bytes("hello host"))) {
        co_return "write failed";
    }
    auto answer = co_await read_frame(control->recv, 1024);
    co_return answer ? text_of(*answer) : answer.error().text();
}

awaitable<std::string> host_answers(QuicConnection& conn) {
    auto control = co_await accept_control(conn);
    if (!control) {
        co_return "accept failed";
    }
    auto hello = co_await read_frame(control->recv, 1024);
    if (!hello) {
        co_return hello.error().text();
    }
    if (!co_await write_frame(control->send, as_bytes("hello viewer"))) {
        co_return "write failed";
    }
    (void)co_await control->send.finish();
    co_return text_of(*hello);
}

TEST_F(QuicTransportTest, PinnedConnectionReportsBothFingerprintsAndCarriesControl) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    EXPECT_EQ(host_conn->peer_fingerprint(), viewer_id_->fingerprint);
    EXPECT_EQ(viewer_conn->peer_fingerprint(), host_id_->fingerprint);
    // The viewer reached the dual-stack host over IPv4; it is reported canonically.
    EXPECT_EQ(host_conn->remote_address(),
              udp::endpoint(asio::ip::make_address("127.0.0.1"), viewer.local_port()));

    auto host_heard = host_.start(host_answers(*host_conn));
    EXPECT_EQ(viewer_.run(viewer_says_hello(*viewer_conn)), "hello viewer");
    EXPECT_EQ(wait(std::move(host_heard)), "hello host");
}

}  // namespace
}  // namespace varnik::net
