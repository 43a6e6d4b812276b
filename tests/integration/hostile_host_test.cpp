// A viewer session of this process against a host made by hand that grants every permission,
// whatever the viewer asked for, and then pushes clipboard text. The viewer runs on a private
// Xvfb display with xclip as another program copying there, so that a clipboard it shared would
// have something to send and somewhere to write. Runs in a network namespace of its own with
// loopback only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "codes/codes.hpp"
#include "common/runtime.hpp"
#include "identity/identity.hpp"
#include "net/punch.hpp"
#include "net/quic_endpoint.hpp"
#include "session/clipboard_sync.hpp"
#include "session/messages.hpp"
#include "session/permissions.hpp"
#include "session/session_runner.hpp"
#include "session/streams.hpp"
#include "support/run_on_strand.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/x_server.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const auto loopback = asio::ip::make_address("127.0.0.1");

// A host made by hand on its own socket: it publishes an invite for its loopback address,
// answers the viewer's punching, accepts its connection and control stream, and speaks the
// control protocol frame by frame, granting whatever it is told to. Every step runs on its
// strand; the test thread waits for each with a bound.
class ScriptedHost {
  public:
    explicit ScriptedHost(asio::any_io_executor executor)
        : strand_(asio::make_strand(executor)), socket_(strand_) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(loopback, 0));
    }

    ~ScriptedHost() {
        (void)run<bool>([this]() -> asio::awaitable<bool> {
            control_.reset();
            if (endpoint_) {
                co_await endpoint_->close();
                endpoint_.reset();
            }
            co_return true;
        });
    }

    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    // The invite code a viewer starts with; empty when it could not be made.
    std::string invite() {
        auto identity = identity::create_identity();
        if (!identity) {
            return {};
        }
        identity_ = *identity;
        const std::vector<net::Candidate> candidates = {
            {net::CandidateKind::Host, socket_.local_endpoint()}};
        auto invite = codes::make_invite(identity_->fingerprint, candidates, codes::unix_now(), 600);
        if (!invite) {
            return {};
        }
        invite_ = std::move(*invite);
        return codes::encode_invite(invite_);
    }

    // Takes the viewer in: punching, its connection, its control stream, its Hello and access
    // request; answers with a Hello and a decision that grants `grant`. The mask the viewer
    // asked for, or nothing when a step failed.
    std::optional<std::uint8_t> admit(std::uint8_t grant) {
        auto requested = run<std::optional<std::uint8_t>>(
            [this]() -> asio::awaitable<std::optional<std::uint8_t>> {
                net::PunchTargets nobody;
                auto punched = co_await net::punch(socket_, nobody, invite_.session_id,
                                                   invite_.punch_key, net::PunchRole::Host, 30s);
                if (!punched) {
                    co_return std::nullopt;
                }
                auto created = net::create_endpoint(strand_, std::move(socket_), identity_);
                if (!created) {
                    co_return std::nullopt;
                }
                endpoint_ = std::move(*created);
                auto connection = co_await endpoint_->accept_connection();
                if (!connection) {
                    co_return std::nullopt;
                }
                connection_ = *connection;
                auto control = co_await connection_->accept_bidi();
                if (!control) {
                    co_return std::nullopt;
                }
                control_ = std::move(*control);
                std::optional<std::uint8_t> asked;
                for (int i = 0; i < 2; ++i) {
                    auto message = co_await receive_message(control_->recv, buffer_);
                    if (!message) {
                        co_return std::nullopt;
                    }
                    if (auto* request = std::get_if<msg::AccessRequest>(&*message)) {
                        asked = request->permissions;
                    }
                }
                co_return asked;
            },
            60s);
        if (!requested || !*requested) {
            return std::nullopt;
        }
        if (!send(msg::Hello{msg::protocol_version, std::string(msg::version_text), "Hostile", 0}) ||
            !send(msg::AccessDecision{true, grant, std::nullopt})) {
            return std::nullopt;
        }
        return *requested;
    }

    bool send(SessionMessage message) {
        auto frame = encode_frame(message);
        if (!frame) {
            return false;
        }
        return run<bool>([this, bytes = std::move(*frame)]() -> asio::awaitable<bool> {
                   auto written = co_await control_->send.write_all(bytes);
                   co_return written.has_value();
               })
            .value_or(false);
    }

    // The control messages from the viewer up to and including its first chat line or
    // clipboard text; whatever arrived when the viewer stopped talking or `limit` passed.
    std::vector<SessionMessage> receive_until_chat_or_clipboard(
        std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<SessionMessage> received;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return received;
            }
            auto message = run<std::optional<SessionMessage>>(
                [this]() -> asio::awaitable<std::optional<SessionMessage>> {
                    auto next = co_await receive_message(control_->recv, buffer_);
                    if (!next) {
                        co_return std::nullopt;
                    }
                    co_return std::move(*next);
                },
                left);
            if (!message || !*message) {
                return received;
            }
            const bool last = std::holds_alternative<msg::Chat>(**message) ||
                              std::holds_alternative<msg::Clipboard>(**message);
            received.push_back(std::move(**message));
            if (last) {
                return received;
            }
        }
    }

  private:
    template <typename T>
    std::optional<T> run(std::function<asio::awaitable<T>()> body,
                         std::chrono::milliseconds limit = 30s) {
        return varnik::testing::run_on_strand(strand_, std::move(body), limit);
    }

    asio::strand<asio::any_io_executor> strand_;
    udp::socket socket_;
    identity::IdentityPtr identity_;
    codes::InviteCode invite_;
    std::unique_ptr<net::QuicEndpoint> endpoint_;
    std::optional<net::QuicConnection> connection_;
    std::optional<net::BidiStream> control_;
    ReceiveBuffer buffer_;
};

// The viewer's updates, kept for the test thread; shared with the pump, which may outlive the
// test's interest.
class Updates {
  public:
    void record(SessionEvent e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    // Every update up to and including the first of type E; empty when none came in `limit`.
    template <typename E>
    std::vector<SessionEvent> until(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        std::vector<SessionEvent> seen;
        changed_.wait_for(lock, limit, [&] {
            seen.clear();
            for (const auto& e : events_) {
                seen.push_back(e);
                if (std::holds_alternative<E>(e)) {
                    return true;
                }
            }
            return false;
        });
        if (seen.empty() || !std::holds_alternative<E>(seen.back())) {
            return {};
        }
        return seen;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SessionEvent> events_;
};

asio::awaitable<void> pump(std::shared_ptr<EventChannel> events, std::shared_ptr<Updates> log) {
    for (;;) {
        asio::error_code ec;
        auto e = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        const bool closed = std::holds_alternative<event::Closed>(e);
        log->record(std::move(e));
        if (closed) {
            co_return;
        }
    }
}

template <typename E>
bool contains(const std::vector<SessionEvent>& events) {
    for (const auto& e : events) {
        if (std::holds_alternative<E>(e)) {
            return true;
        }
    }
    return false;
}

bool contains_clipboard(const std::vector<SessionMessage>& messages) {
    for (const auto& m : messages) {
        if (std::holds_alternative<msg::Clipboard>(m)) {
            return true;
        }
    }
    return false;
}

class HostileHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        auto xvfb = testing::find_program("Xvfb");
        if (!xvfb || !testing::find_program("xclip")) {
            GTEST_SKIP() << "Xvfb or xclip is not installed (./x test installs them)";
        }
        auto started = testing::XServer::start(
            {xvfb->string(), "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset"},
            dir_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        display_.emplace("DISPLAY", server_->display());
    }

    // Another program of the viewer's desktop copies `text`; xclip keeps serving it in the
    // background.
    void copy_on_the_viewer(const std::string& text) {
        const auto file = dir_.path() / "copied";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(testing::run_program({"timeout", "20", "xclip", "-selection", "clipboard", "-i",
                                        file.string()},
                                       dir_.path() / "xclip.log"),
                  0);
    }

    testing::TempHome home_;
    testing::TempDir dir_;
    std::optional<testing::XServer> server_;
    std::optional<testing::ScopedEnv> display_;
    Runtime runtime_{2};
};

// The host grants everything. A viewer that asked for the clipboard shares it both ways; one that
// did not shows no clipboard permission, drops the host's clipboard text and sends none of its
// own, though something new was copied on its desktop.
TEST_F(HostileHostTest, AClipboardThatWasNotAskedForIsNeitherTakenNorGiven) {
    struct Case {
        const char* name;
        std::uint8_t requested;  // what the viewer's user chose
        std::uint8_t asked;      // what its access request carries
        std::uint8_t active;     // the permissions of its Active update
        bool shares_clipboard;
    };
    using namespace permission;
    const Case cases[] = {
        {"view, control and files asked for", control | files, view | control | files,
         view | control | files, false},
        {"nothing but the view asked for", 0, view, view, false},
        {"the clipboard asked for too", control | clipboard | files, all, all, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        ScriptedHost host(runtime_.executor());
        SessionConfig config;
        config.device_name = "Viewer";
        config.stun_servers = {};
        config.upnp_enabled = false;
        config.lan_discovery = false;
        config.include_loopback = true;
        config.persist_identity = false;
        config.invite_code = host.invite();
        ASSERT_FALSE(config.invite_code.empty());
        config.requested_permissions = c.requested;
        auto started = start_viewer_session(runtime_.executor(), std::move(config));
        auto updates = std::make_shared<Updates>();
        asio::co_spawn(runtime_.executor(), pump(started.events, updates), asio::detached);

        EXPECT_EQ(host.admit(all), std::optional<std::uint8_t>(c.asked));
        auto until_active = updates->until<event::Active>();
        ASSERT_FALSE(until_active.empty());
        EXPECT_EQ(std::get<event::Active>(until_active.back()).permissions, c.active);

        // The host's text, with a terminal escape in it, then a chat line behind it: the viewer
        // handles both in order, so by the chat's Text the clipboard text has been dealt with.
        ASSERT_TRUE(host.send(msg::Clipboard{"\x1b]0;pwned\x07rm -rf ~\n"}));
        ASSERT_TRUE(host.send(msg::Chat{"behind the clipboard"}));
        auto until_text = updates->until<event::Text>();
        ASSERT_FALSE(until_text.empty());
        bool received = false;
        for (const auto& e : until_text) {
            if (auto* r = std::get_if<event::ClipboardReceived>(&e)) {
                received = true;
                EXPECT_EQ(r->characters, 17u);  // without the escape and the bell
            }
        }
        EXPECT_EQ(received, c.shares_clipboard);

        // Something new on the viewer's clipboard; a shared clipboard sends it at its next poll,
        // well before the chat line that follows a few polls later.
        copy_on_the_viewer("copied on the viewer " + std::to_string(round));
        if (!c.shares_clipboard) {
            std::this_thread::sleep_for(4 * clipboard_poll_period);
            ASSERT_TRUE(started.handle.commands->try_send(asio::error_code{},
                                                          SessionCommand{command::SendText{"x"}}));
        }
        auto from_viewer = host.receive_until_chat_or_clipboard();
        ASSERT_FALSE(from_viewer.empty());
        EXPECT_EQ(contains_clipboard(from_viewer), c.shares_clipboard);

        ASSERT_TRUE(started.handle.commands->try_send(asio::error_code{},
                                                      SessionCommand{command::Close{}}));
        EXPECT_FALSE(updates->until<event::Closed>().empty());
    }
}

}  // namespace
}  // namespace varnik::session
