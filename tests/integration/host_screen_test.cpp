// The host session's screen-sharing commands as a viewer sees them on the control stream. The
// viewer is scripted from the transport pieces (punching, QUIC, control messages), so every
// message the host sends can be checked; it runs in a network namespace of its own (see
// in_private_network.sh).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "codes/codes.hpp"
#include "common/runtime.hpp"
#include "net/punch.hpp"
#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"
#include "session/messages.hpp"
#include "session/session_runner.hpp"
#include "session/streams.hpp"
#include "support/session_event_log.hpp"
#include "support/temp_home.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

// Only turns a hang into a failure; nothing here measures speed.
constexpr auto kLiveness = 60s;

template <class T>
T run_on(asio::any_io_executor strand, awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(strand, std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) {
            promise->set_exception(e);
        } else {
            promise->set_value(std::move(value));
        }
    });
    if (future.wait_for(kLiveness) != std::future_status::ready) {
        ADD_FAILURE() << "a task did not complete";
        std::abort();  // the task still references this test's state
    }
    return future.get();
}

// The host's events, kept for the test.
class EventLog : public testing::SessionEventLog {
  public:
    template <typename E>
    std::optional<E> wait_for() {
        return SessionEventLog::wait_for<E>(kLiveness);
    }
};

awaitable<void> pump(std::shared_ptr<EventChannel> events, EventLog& log) {
    return testing::pump_events(std::move(events), log);
}

// A viewer that does only what the test tells it; all of it on its own strand.
class ScriptedViewer {
  public:
    explicit ScriptedViewer(asio::any_io_executor strand) : strand_(std::move(strand)) {}

    // Punches toward the invite's addresses, connects and sends Hello and AccessRequest; true
    // once the host's Hello has arrived.
    awaitable<bool> connect(std::string invite_text) {
        auto invite = codes::decode_invite(invite_text);
        auto identity = identity::create_identity();
        auto socket = net::open_session_socket(strand_);
        if (!invite || !identity || !socket) {
            co_return false;
        }
        std::vector<asio::ip::udp::endpoint> addresses;
        for (const auto& candidate : invite->candidates) {
            addresses.push_back(candidate.address);
        }
        net::PunchTargets targets;
        targets.set(addresses);
        auto host = co_await net::punch(*socket, targets, invite->session_id, invite->punch_key,
                                        net::PunchRole::Viewer, kLiveness);
        if (!host) {
            co_return false;
        }
        auto endpoint = net::create_endpoint(strand_, std::move(*socket), *identity, {});
        if (!endpoint) {
            co_return false;
        }
        endpoint_ = std::move(*endpoint);
        auto connection = co_await endpoint_->connect(*host, invite->host_fingerprint);
        if (!connection) {
            co_return false;
        }
        connection_.emplace(std::move(*connection));
        auto control = co_await session::open_control_stream(*connection_);
        if (!control) {
            co_return false;
        }
        control_.emplace(std::move(*control));
        SessionMessage hello =
            msg::Hello{msg::protocol_version, std::string(msg::version_text), "Scripted viewer", 0};
        SessionMessage request = msg::AccessRequest{0x0F, std::nullopt};
        const bool hello_sent = co_await send(std::move(hello));
        const bool request_sent = co_await send(std::move(request));
        if (!hello_sent || !request_sent) {
            co_return false;
        }
        auto answer = co_await receive();
        co_return answer&& std::holds_alternative<msg::Hello>(*answer);
    }

    awaitable<bool> admitted() {
        auto decision = co_await receive();
        auto* access = decision ? std::get_if<msg::AccessDecision>(&*decision) : nullptr;
        co_return access != nullptr && access->accepted;
    }

    awaitable<bool> send(SessionMessage message) {
        auto frame = encode_frame(message);
        if (!frame) {
            co_return false;
        }
        auto written = co_await control_->send.write_all(*frame);
        co_return written.has_value();
    }

    // The screen announcements that arrive until `stops` ScreenStopped messages were seen.
    awaitable<std::vector<std::string>> screen_messages(int stops) {
        std::vector<std::string> seen;
        while (stops > 0) {
            auto message = co_await receive();
            if (!message) {
                seen.push_back("end of the control stream");
                break;
            }
            if (std::holds_alternative<msg::ScreenStarted>(*message)) {
                seen.push_back("started");
            } else if (std::holds_alternative<msg::ScreenStopped>(*message)) {
                seen.push_back("stopped");
                --stops;
            }
        }
        co_return seen;
    }

    // Waits for the host's Bye, then releases everything.
    awaitable<bool> close() {
        bool bye = false;
        for (;;) {
            auto message = co_await receive();
            if (!message) {
                break;
            }
            bye = bye || std::holds_alternative<msg::Bye>(*message);
        }
        control_.reset();
        connection_.reset();
        if (endpoint_) {
            co_await endpoint_->close();
            endpoint_.reset();
        }
        co_return bye;
    }

  private:
    awaitable<std::optional<SessionMessage>> receive() {
        auto received = co_await receive_message(control_->recv, buffer_);
        if (!received) {
            co_return std::nullopt;
        }
        co_return std::move(*received);
    }

    asio::any_io_executor strand_;
    std::unique_ptr<net::QuicEndpoint> endpoint_;
    std::optional<net::QuicConnection> connection_;
    std::optional<net::BidiStream> control_;
    ReceiveBuffer buffer_;
};

class HostScreenTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(home_.ok()); }

    void command(SessionCommand c) {
        ASSERT_TRUE(host_.handle.commands->try_send(asio::error_code{}, std::move(c)));
    }

    // A host admitting the scripted viewer with view permission only.
    bool start_and_admit() {
        SessionConfig config;
        config.device_name = "Host";
        config.stun_servers = {};
        config.upnp_enabled = false;
        config.lan_discovery = false;
        config.include_loopback = true;
        config.persist_identity = false;
        host_ = start_host_session(runtime_.executor(), std::move(config));
        asio::co_spawn(runtime_.executor(), pump(host_.events, log_), asio::detached);
        auto invite = log_.wait_for<event::InviteReady>();
        if (!invite || !run_on(strand_, viewer_.connect(invite->code)) ||
            !log_.wait_for<event::AwaitingApproval>()) {
            return false;
        }
        command(command::Approve{0x01});
        return run_on(strand_, viewer_.admitted());
    }

    testing::TempHome home_;
    // Outlives the run time, whose threads may still hand the pump a last event.
    EventLog log_;
    Runtime runtime_{2};
    asio::any_io_executor strand_ = asio::make_strand(runtime_.executor());
    ScriptedViewer viewer_{strand_};
    StartedSession host_;
};

TEST_F(HostScreenTest, EachRunIsAnnouncedOnceAndEveryStopIsAnswered) {
    ASSERT_TRUE(start_and_admit());

    command(command::ScreenShareStart{});
    command(command::ScreenShareStart{});  // a run exists: ignored
    command(command::ScreenShareStop{});
    command(command::SelectMonitor{1});   // nothing runs: remembered, nothing sent
    command(command::ScreenShareStop{});  // answered also when nothing runs
    command(command::ScreenShareStart{});
    command(command::SelectMonitor{0});  // restarts the run on the other monitor
    ASSERT_TRUE(run_on(strand_, viewer_.send(msg::KeyframeRequest{})));
    command(command::ScreenShareStop{});

    auto seen = run_on(strand_, viewer_.screen_messages(3));
    EXPECT_EQ(seen, (std::vector<std::string>{"started", "stopped", "stopped", "started", "started",
                                              "stopped"}));

    // Ending while a run exists stops it before the connection goes.
    command(command::ScreenShareStart{});
    command(command::Close{});
    auto closed = log_.wait_for<event::Closed>();
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->reason.has_value());
    EXPECT_TRUE(run_on(strand_, viewer_.close()));
}

}  // namespace
}  // namespace varnik::session
