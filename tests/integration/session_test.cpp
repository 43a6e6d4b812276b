// Host and viewer sessions against each other over loopback, in a network namespace of their own
// (see in_private_network.sh): invite, punching, QUIC, handshake, chat and every way to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (declared here: its header is not installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <argon2.h>
#include <dlfcn.h>

#include "codes/codes.hpp"
#include "common/runtime.hpp"
#include "identity/identity.hpp"
#include "net/punch.hpp"
#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"
#include "session/messages.hpp"
#include "session/session_core.hpp"
#include "session/session_runner.hpp"
#include "session/streams.hpp"
#include "session/unattended.hpp"
#include "support/side_thread.hpp"
#include "support/temp_home.hpp"
#include "support/x_server.hpp"

// Every Argon2id computation of this process passes through here on its way to libargon2, so
// that a test can count the password checks that really ran.
std::atomic<unsigned> argon2_runs{0};

extern "C" int argon2id_hash_raw(const uint32_t t_cost, const uint32_t m_cost,
                                 const uint32_t parallelism, const void* pwd, const size_t pwdlen,
                                 const void* salt, const size_t saltlen, void* hash,
                                 const size_t hashlen) {
    using Hash = int (*)(uint32_t, uint32_t, uint32_t, const void*, size_t, const void*, size_t,
                         void*, size_t);
    static const auto library = reinterpret_cast<Hash>(::dlsym(RTLD_NEXT, "argon2id_hash_raw"));
    if (library == nullptr) {
        return ARGON2_MISSING_ARGS;  // fails every check, so a test that counts them fails too
    }
    argon2_runs.fetch_add(1);
    return library(t_cost, m_cost, parallelism, pwd, pwdlen, salt, saltlen, hash, hashlen);
}

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
namespace ev = event;

// What a test looks at of one event.
struct Seen {
    std::size_t kind = 0;  // the SessionEvent alternative
    std::string text;      // code, peer name, chat text …
    std::string sas;
    std::optional<ErrorCode> reason;
    bool peer_unheard = false;  // Closed
    std::uint8_t permissions = 0;
    // Screen updates: the screen size, the tile's corner, and for a picture its centre pixel.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::array<std::uint8_t, 4> centre{};
};

constexpr std::size_t kind_of(const SessionEvent& e) {
    return e.index();
}
template <typename E>
constexpr std::size_t kind = SessionEvent(E{}).index();

// Reads a session's events until Closed and keeps them for the test.
class EventLog {
  public:
    void record(const SessionEvent& e) {
        Seen seen{kind_of(e)};
        std::visit(
            [&seen](const auto& v) {
                using E = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<E, ev::InviteReady> ||
                              std::is_same_v<E, ev::AnswerReady>) {
                    seen.text = v.code;
                } else if constexpr (std::is_same_v<E, ev::AwaitingApproval> ||
                                     std::is_same_v<E, ev::AwaitingHost>) {
                    seen.text = v.peer_name;
                    seen.sas = v.sas;
                } else if constexpr (std::is_same_v<E, ev::Active>) {
                    seen.text = v.peer_name;
                    seen.permissions = v.permissions;
                } else if constexpr (std::is_same_v<E, ev::Text>) {
                    seen.text = v.text;
                } else if constexpr (std::is_same_v<E, ev::Closed>) {
                    seen.reason = v.reason;
                    seen.peer_unheard = v.peer_unheard;
                } else if constexpr (std::is_same_v<E, ev::AnswerRejected>) {
                    seen.reason = v.reason;
                } else if constexpr (std::is_same_v<E, ev::ScreenFrame>) {
                    seen.width = v.frame_width;
                    seen.height = v.frame_height;
                    seen.x = v.x;
                    seen.y = v.y;
                } else if constexpr (std::is_same_v<E, ev::ScreenImage>) {
                    seen.width = v.width;
                    seen.height = v.height;
                    const std::size_t at = (std::size_t{v.height / 2} * v.width + v.width / 2) * 4;
                    if (at + 4 <= v.rgba.size()) {
                        std::copy_n(v.rgba.begin() + at, 4, seen.centre.begin());
                    }
                }
            },
            e);
        std::lock_guard lock(mutex_);
        events_.push_back(seen);
        changed_.notify_all();
    }

    // The first event of kind `k` (waiting for it), or nothing.
    std::optional<Seen> wait_for(std::size_t k, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        std::optional<Seen> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& e : events_) {
                if (e.kind == k) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The first `count` events of kind `k` (waiting for them); fewer when they do not come.
    std::vector<Seen> wait_for_all(std::size_t k, std::size_t count,
                                   std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        std::vector<Seen> found;
        changed_.wait_for(lock, limit, [&] {
            found.clear();
            for (const auto& e : events_) {
                if (e.kind == k && found.size() < count) {
                    found.push_back(e);
                }
            }
            return found.size() == count;
        });
        return found;
    }

    std::vector<Seen> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    bool saw(std::size_t k) {
        for (const auto& e : events()) {
            if (e.kind == k) {
                return true;
            }
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> events_;
};

// The log is shared with the pump: a session's last events may still arrive after the test has
// let go of it.
asio::awaitable<void> pump(std::shared_ptr<EventChannel> events, std::shared_ptr<EventLog> log) {
    for (;;) {
        asio::error_code ec;
        auto e = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        log->record(e);
        if (std::holds_alternative<ev::Closed>(e)) {
            co_return;
        }
    }
}

struct RunningSession {
    StartedSession started;
    std::shared_ptr<EventLog> shared_log = std::make_shared<EventLog>();
    EventLog& log = *shared_log;

    void command(SessionCommand c) {
        ASSERT_TRUE(started.handle.commands->try_send(asio::error_code{}, std::move(c)));
    }
};

SessionConfig test_config(const std::string& name) {
    SessionConfig config;
    config.device_name = name;
    config.stun_servers = {};
    config.upnp_enabled = false;
    config.lan_discovery = false;
    config.include_loopback = true;
    config.persist_identity = false;
    return config;
}

class SessionTest : public ::testing::Test {
  protected:
    explicit SessionTest(unsigned runtime_threads = 2) : runtime_(runtime_threads) {}

    void SetUp() override { ASSERT_TRUE(home_.ok()); }

    // Sessions are started last-in-first-out destroyed with the run time.
    std::unique_ptr<RunningSession> start_host(SessionConfig config) {
        auto s = std::make_unique<RunningSession>();
        s->started = start_host_session(runtime_.executor(), std::move(config));
        asio::co_spawn(runtime_.executor(), pump(s->started.events, s->shared_log), asio::detached);
        return s;
    }

    std::unique_ptr<RunningSession> start_viewer(SessionConfig config) {
        auto s = std::make_unique<RunningSession>();
        s->started = start_viewer_session(runtime_.executor(), std::move(config));
        asio::co_spawn(runtime_.executor(), pump(s->started.events, s->shared_log), asio::detached);
        return s;
    }

    // A host waiting with its invite, and a viewer started from that invite.
    std::string invite_of(RunningSession& host) {
        auto ready = host.log.wait_for(kind<ev::InviteReady>);
        return ready ? ready->text : std::string();
    }

    std::unique_ptr<RunningSession> viewer_for(const std::string& invite,
                                               std::optional<std::string> password = {}) {
        auto config = test_config("Viewer");
        config.invite_code = invite;
        config.password = std::move(password);
        return start_viewer(std::move(config));
    }

    testing::TempHome home_;
    Runtime runtime_;
};

TEST_F(SessionTest, InviteOnlyReachesActiveWithTheSameNumberAndChatsBothWays) {
    auto host = start_host(test_config("Host"));
    auto invite = invite_of(*host);
    ASSERT_TRUE(invite.starts_with("HD1-"));
    auto viewer = viewer_for(invite);

    auto asking = host->log.wait_for(kind<ev::AwaitingApproval>);
    auto waiting = viewer->log.wait_for(kind<ev::AwaitingHost>);
    ASSERT_TRUE(asking && waiting);
    EXPECT_EQ(asking->text, "Viewer");
    EXPECT_EQ(waiting->text, "Host");
    EXPECT_EQ(asking->sas.size(), 6u);
    EXPECT_EQ(asking->sas, waiting->sas);

    host->command(command::Approve{0x06});
    auto host_active = host->log.wait_for(kind<ev::Active>);
    auto viewer_active = viewer->log.wait_for(kind<ev::Active>);
    ASSERT_TRUE(host_active && viewer_active);
    EXPECT_EQ(host_active->permissions, 0x07);  // view is always granted
    EXPECT_EQ(viewer_active->permissions, 0x07);
    EXPECT_EQ(viewer_active->text, "Host");

    viewer->command(command::SendText{"سلام"});
    host->command(command::SendText{""});
    auto at_host = host->log.wait_for(kind<ev::Text>);
    auto at_viewer = viewer->log.wait_for(kind<ev::Text>);
    ASSERT_TRUE(at_host && at_viewer);
    EXPECT_EQ(at_host->text, "سلام");
    EXPECT_EQ(at_viewer->text, "");

    host->command(command::Close{});
    auto host_closed = host->log.wait_for(kind<ev::Closed>);
    auto viewer_closed = viewer->log.wait_for(kind<ev::Closed>);
    ASSERT_TRUE(host_closed && viewer_closed);
    EXPECT_FALSE(host_closed->reason.has_value());
    EXPECT_FALSE(viewer_closed->reason.has_value());

    // Closed is the last event, once; the queue refuses commands afterwards.
    EXPECT_EQ(host->log.events().back().kind, kind<ev::Closed>);
    EXPECT_FALSE(viewer->started.handle.commands->try_send(asio::error_code{},
                                                           SessionCommand{command::Close{}}));

    auto host_kinds = host->log.events();
    std::vector<std::size_t> expected = {kind<ev::Preparing>,
                                         kind<ev::NetworkInfo>,
                                         kind<ev::InviteReady>,
                                         kind<ev::Connecting>,
                                         kind<ev::AwaitingApproval>,
                                         kind<ev::Active>,
                                         kind<ev::Text>,
                                         kind<ev::Closed>};
    ASSERT_EQ(host_kinds.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(host_kinds[i].kind, expected[i]) << i;
    }
}

// A peer's device name is the peer's to choose and may fill a frame; each side keeps at most
// max_peer_name_bytes of it, cut before a character that would not fit whole.
TEST_F(SessionTest, LongPeerNamesAreCutAtACharacterBoundary) {
    ASSERT_EQ(max_peer_name_bytes, 100u);
    const std::string long_host(1150, 'H');
    // 99 ASCII bytes, then a two-byte letter across the limit.
    const std::string long_viewer = std::string(99, 'v') + "\u06cc" + "tail";
    auto host = start_host(test_config(long_host));
    auto config = test_config(long_viewer);
    config.invite_code = invite_of(*host);
    auto viewer = start_viewer(std::move(config));

    auto asking = host->log.wait_for(kind<ev::AwaitingApproval>);
    auto waiting = viewer->log.wait_for(kind<ev::AwaitingHost>);
    ASSERT_TRUE(asking && waiting);
    EXPECT_EQ(asking->text, std::string(99, 'v'));
    EXPECT_EQ(waiting->text, std::string(100, 'H'));
    host->command(command::Approve{0});
    auto host_active = host->log.wait_for(kind<ev::Active>);
    auto viewer_active = viewer->log.wait_for(kind<ev::Active>);
    ASSERT_TRUE(host_active && viewer_active);
    EXPECT_EQ(host_active->text, std::string(99, 'v'));
    EXPECT_EQ(viewer_active->text, std::string(100, 'H'));
    host->command(command::Close{});
    EXPECT_TRUE(viewer->log.wait_for(kind<ev::Closed>));
}

TEST_F(SessionTest, ViewerEndingClosesTheHostWithoutReason) {
    auto host = start_host(test_config("Host"));
    auto viewer = viewer_for(invite_of(*host));
    ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
    host->command(command::Approve{0});
    ASSERT_TRUE(viewer->log.wait_for(kind<ev::Active>));
    EXPECT_EQ(viewer->log.wait_for(kind<ev::Active>)->permissions, 0x01);
    viewer->command(command::Close{});
    auto host_closed = host->log.wait_for(kind<ev::Closed>);
    ASSERT_TRUE(host_closed);
    EXPECT_FALSE(host_closed->reason.has_value());
}

TEST_F(SessionTest, RejectionEndsBothSides) {
    auto host = start_host(test_config("Host"));
    auto viewer = viewer_for(invite_of(*host));
    ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
    host->command(command::Reject{});
    auto viewer_closed = viewer->log.wait_for(kind<ev::Closed>);
    auto host_closed = host->log.wait_for(kind<ev::Closed>);
    ASSERT_TRUE(viewer_closed && host_closed);
    EXPECT_EQ(viewer_closed->reason, ErrorCode::ConnPeerRejected);
    EXPECT_EQ(host_closed->reason, ErrorCode::ConnPeerRejected);
    EXPECT_FALSE(viewer->log.saw(kind<ev::Active>));
}

TEST_F(SessionTest, UnattendedPasswordAdmitsWithoutAsking) {
    auto store = home_.root() / "unattended.bin";
    ASSERT_TRUE(set_password(UnattendedStore{store}, "right password").has_value());
    auto config = test_config("Host");
    config.unattended_store = store;
    auto host = start_host(config);
    auto viewer = viewer_for(invite_of(*host), "right password");
    auto active = host->log.wait_for(kind<ev::Active>);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->permissions, 0x0F);
    EXPECT_FALSE(host->log.saw(kind<ev::AwaitingApproval>));
    ASSERT_TRUE(viewer->log.wait_for(kind<ev::Active>));
    viewer->command(command::Close{});
    EXPECT_TRUE(host->log.wait_for(kind<ev::Closed>));
}

// The host grants no more than the viewer asked for, whether its user approves more or the
// unattended password admits the viewer; both sides show the same grant.
TEST_F(SessionTest, TheHostGrantsOnlyWhatTheViewerAskedFor) {
    struct Case {
        const char* name;
        std::uint8_t requested;                // the viewer's choice (view is always asked for)
        std::optional<std::uint8_t> approved;  // the host user's mask; none: the password admits
        std::uint8_t granted;
    };
    const Case cases[] = {
        {"everything approved, control and files asked for", 0x0A, 0x0F, 0x0B},
        {"everything approved, nothing asked for", 0x00, 0x0F, 0x01},
        {"clipboard approved and asked for, control not approved", 0x0E, 0x04, 0x05},
        {"the password, files asked for", 0x08, std::nullopt, 0x09},
        {"the password, everything asked for", 0x0F, std::nullopt, 0x0F},
    };
    auto store = home_.root() / "unattended.bin";
    ASSERT_TRUE(set_password(UnattendedStore{store}, "right password").has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host_config = test_config("Host");
        host_config.unattended_store = store;
        auto host = start_host(host_config);
        auto config = test_config("Viewer");
        config.invite_code = invite_of(*host);
        config.requested_permissions = c.requested;
        if (!c.approved) {
            config.password = "right password";
        }
        auto viewer = start_viewer(std::move(config));
        if (c.approved) {
            ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
            host->command(command::Approve{*c.approved});
        }
        auto host_active = host->log.wait_for(kind<ev::Active>);
        auto viewer_active = viewer->log.wait_for(kind<ev::Active>);
        ASSERT_TRUE(host_active && viewer_active);
        EXPECT_EQ(host_active->permissions, c.granted);
        EXPECT_EQ(viewer_active->permissions, c.granted);
        viewer->command(command::Close{});
        EXPECT_TRUE(host->log.wait_for(kind<ev::Closed>));
    }
}

TEST_F(SessionTest, WrongPasswordIsRefusedLikeARejection) {
    auto store = home_.root() / "unattended.bin";
    ASSERT_TRUE(set_password(UnattendedStore{store}, "right password").has_value());
    auto config = test_config("Host");
    config.unattended_store = store;
    auto host = start_host(config);
    auto viewer = viewer_for(invite_of(*host), "wrong password");
    auto closed = viewer->log.wait_for(kind<ev::Closed>);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, ErrorCode::ConnPeerRejected);
    EXPECT_FALSE(host->log.saw(kind<ev::AwaitingApproval>));
}

TEST_F(SessionTest, InviteProblemsEndTheViewerBeforeAnyNetworkWork) {
    auto host = start_host(test_config("Host"));
    auto invite_text = invite_of(*host);
    auto invite = codes::decode_invite(invite_text);
    ASSERT_TRUE(invite.has_value());

    auto expired = *invite;
    expired.expires_at = codes::unix_now() - 1;
    auto pinned_elsewhere = *invite;
    pinned_elsewhere.host_fingerprint[0] ^= 0xFF;

    struct Case {
        const char* name;
        std::string code;
        ErrorCode reason;
        bool reaches_network;
    };
    const Case cases[] = {
        {"expired", codes::encode_invite(expired), ErrorCode::ConnCodeExpired, false},
        {"malformed", "HD1-NOT-A-CODE", ErrorCode::ConnCodeInvalid, false},
        {"answer instead of invite", "HA1-00000", ErrorCode::ConnCodeInvalid, false},
        {"other host", codes::encode_invite(pinned_elsewhere), ErrorCode::ConnIdentityMismatch,
         true},
    };
    for (const auto& c : cases) {
        auto viewer = viewer_for(c.code);
        auto closed = viewer->log.wait_for(kind<ev::Closed>);
        ASSERT_TRUE(closed) << c.name;
        EXPECT_EQ(closed->reason, c.reason) << c.name;
        auto events = viewer->log.events();
        EXPECT_EQ(events.front().kind, kind<ev::Preparing>) << c.name;
        EXPECT_EQ(viewer->log.saw(kind<ev::NetworkInfo>), c.reaches_network) << c.name;
    }
    host->command(command::Close{});
    EXPECT_TRUE(host->log.wait_for(kind<ev::Closed>));
}

// A "host" at the invite's only address that never punches: it keeps silent, or it answers
// everything with a datagram that is not a probe (something is there, but no path works).
class FakeHostSocket {
  public:
    explicit FakeHostSocket(bool answers) : answers_(answers), socket_(io_) {
        socket_.open(asio::ip::udp::v4());
        socket_.bind({asio::ip::address_v4::loopback(), 0});
        timeval wait{0, 100'000};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHostSocket() {
        stopping_ = true;
        thread_.join();
    }
    asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }

  private:
    void serve() {
        std::array<std::uint8_t, 256> buffer{};
        const std::string junk = "not a probe";
        // Plain system calls: the receive returns at each SO_RCVTIMEO to look at stopping_.
        while (!stopping_) {
            sockaddr_storage from{};
            socklen_t from_size = sizeof from;
            const auto received = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(),
                                             0, reinterpret_cast<sockaddr*>(&from), &from_size);
            if (received >= 0 && answers_) {
                ::sendto(socket_.native_handle(), junk.data(), junk.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), from_size);
            }
        }
    }

    bool answers_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A viewer whose search ends without a path says whether it heard anything from the host at
// all: nothing means the host is gone (or the code used), so the answer code would not help.
TEST_F(SessionTest, FailedSearchTellsASilentHostFromOneThatIsThere) {
    identity::Fingerprint host_fingerprint{};
    host_fingerprint.fill(3);
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "something answers" : "nothing answers");
        FakeHostSocket fake(answers);
        auto invite = codes::make_invite(host_fingerprint,
                                         {{net::CandidateKind::Host, fake.address()}},
                                         codes::unix_now(), 600);
        ASSERT_TRUE(invite);
        auto config = test_config("Viewer");
        config.invite_code = codes::encode_invite(*invite);
        config.connect_timeout = 1500ms;
        auto viewer = start_viewer(std::move(config));
        auto closed = viewer->log.wait_for(kind<ev::Closed>);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, ErrorCode::ConnNatTraversalFailed);
        EXPECT_EQ(closed->peer_unheard, !answers);
        EXPECT_FALSE(viewer->log.saw(kind<ev::Connecting>));
    }
}

TEST_F(SessionTest, AnswersAreCheckedAndTheInviteStaysValid) {
    auto host = start_host(test_config("Host"));
    auto invite = codes::decode_invite(invite_of(*host));
    ASSERT_TRUE(invite.has_value());
    auto foreign = *invite;
    foreign.session_id[0] ^= 1;
    identity::Fingerprint viewer_fingerprint{};
    host->command(command::SubmitAnswer{
        codes::encode_answer(codes::make_answer(foreign, viewer_fingerprint, {}))});
    host->command(command::SubmitAnswer{"HA1-garbage"});
    ASSERT_TRUE(host->log.wait_for(kind<ev::AnswerRejected>));

    // The invite still works afterwards.
    auto viewer = viewer_for(codes::encode_invite(*invite));
    ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
    std::vector<std::optional<ErrorCode>> rejections;
    for (const auto& e : host->log.events()) {
        if (e.kind == kind<ev::AnswerRejected>) {
            rejections.push_back(e.reason);
        }
    }
    ASSERT_EQ(rejections.size(), 2u);
    EXPECT_EQ(rejections[0], ErrorCode::ConnCodeInvalid);
    EXPECT_EQ(rejections[1], ErrorCode::ConnCodeInvalid);
    host->command(command::Close{});
    EXPECT_TRUE(viewer->log.wait_for(kind<ev::Closed>));
}

TEST_F(SessionTest, CloseInEveryPhaseEndsWithoutReason) {
    // Waiting for the viewer.
    {
        auto host = start_host(test_config("Host"));
        ASSERT_TRUE(host->log.wait_for(kind<ev::InviteReady>));
        host->command(command::Close{});
        auto closed = host->log.wait_for(kind<ev::Closed>);
        ASSERT_TRUE(closed);
        EXPECT_FALSE(closed->reason.has_value());
    }
    // Host deciding, viewer waiting: both close.
    {
        auto host = start_host(test_config("Host"));
        auto viewer = viewer_for(invite_of(*host));
        ASSERT_TRUE(viewer->log.wait_for(kind<ev::AwaitingHost>));
        viewer->command(command::Close{});
        auto viewer_closed = viewer->log.wait_for(kind<ev::Closed>);
        ASSERT_TRUE(viewer_closed);
        EXPECT_FALSE(viewer_closed->reason.has_value());
        // The host sees its viewer go away while it decides.
        auto host_closed = host->log.wait_for(kind<ev::Closed>);
        ASSERT_TRUE(host_closed);
        EXPECT_EQ(host_closed->reason, ErrorCode::ConnLost);
    }
    {
        auto host = start_host(test_config("Host"));
        auto viewer = viewer_for(invite_of(*host));
        ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
        host->command(command::Close{});
        auto host_closed = host->log.wait_for(kind<ev::Closed>);
        ASSERT_TRUE(host_closed);
        EXPECT_FALSE(host_closed->reason.has_value());
        // The viewer is refused, as it would be by a "no".
        auto viewer_closed = viewer->log.wait_for(kind<ev::Closed>);
        ASSERT_TRUE(viewer_closed);
        EXPECT_EQ(viewer_closed->reason, ErrorCode::ConnPeerRejected);
    }
}

// A peer made by hand on its own socket: it can send hole-punch probes and connect over QUIC,
// like a viewer, from an address of its choice.
class HandMadePeer {
  public:
    explicit HandMadePeer(asio::any_io_executor executor)
        : strand_(asio::make_strand(executor)), socket_(strand_) {
        socket_.open(asio::ip::udp::v4());
        socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }

    ~HandMadePeer() {
        run([this]() -> asio::awaitable<bool> {
            if (endpoint_) {
                co_await endpoint_->close();
                endpoint_.reset();
            }
            co_return true;
        });
    }

    // Sends a valid viewer probe for `invite`.
    void probe(const codes::InviteCode& invite, const asio::ip::udp::endpoint& host) {
        const auto probe =
            net::make_probe(invite.session_id, invite.punch_key, net::PunchRole::Viewer);
        run([&]() -> asio::awaitable<bool> {
            co_await socket_.async_send_to(asio::buffer(probe), host, asio::use_awaitable);
            co_return true;
        });
    }

    // A valid viewer probe while the host punches; true once the host's answer has come back.
    bool punch(const codes::InviteCode& invite, const asio::ip::udp::endpoint& host) {
        probe(invite, host);
        return run([&]() -> asio::awaitable<bool> {
            std::array<std::uint8_t, 64> buffer{};
            asio::ip::udp::endpoint from;
            const auto size = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                                  asio::use_awaitable);
            co_return net::check_probe(ByteView(buffer.data(), size), invite.session_id,
                                       invite.punch_key) == net::PunchRole::Host;
        });
    }

    // Whether a QUIC connection to the host completes. A host that ignores us shows as the
    // handshake running out of time: a few seconds, where a served handshake on loopback takes
    // milliseconds.
    bool connects(const codes::InviteCode& invite, const asio::ip::udp::endpoint& host) {
        return run([&]() -> asio::awaitable<bool> {
            if (!endpoint_) {
                auto identity = identity::create_identity();
                net::TransportOptions options;
                options.idle_timeout = 3s;
                auto created =
                    net::create_endpoint(strand_, std::move(socket_), *identity, options);
                if (!created) {
                    co_return false;
                }
                endpoint_ = std::move(*created);
            }
            auto connection = co_await endpoint_->connect(host, invite.host_fingerprint);
            co_return connection.has_value();
        });
    }

  private:
    bool run(std::function<asio::awaitable<bool>()> body) {
        std::promise<bool> done;
        auto result = done.get_future();
        asio::co_spawn(strand_, body(), [&done](std::exception_ptr failure, bool value) {
            done.set_value(!failure && value);
        });
        return result.get();
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    std::unique_ptr<net::QuicEndpoint> endpoint_;
};

asio::ip::udp::endpoint loopback_candidate(const codes::InviteCode& invite) {
    for (const auto& candidate : invite.candidates) {
        if (candidate.address.address() == asio::ip::make_address("127.0.0.1")) {
            return candidate.address;
        }
    }
    return {};
}

// The host takes a connection only from the address whose probe reached it, or from one that
// proved itself with a probe of its own since; nobody else can race the viewer.
TEST_F(SessionTest, OnlyAnAddressThatPunchedMayConnect) {
    auto host = start_host(test_config("Host"));
    auto invite = codes::decode_invite(invite_of(*host));
    ASSERT_TRUE(invite.has_value());
    const auto address = loopback_candidate(*invite);
    ASSERT_NE(address.port(), 0) << "the invite offers no loopback address";

    HandMadePeer prober(runtime_.executor());
    ASSERT_TRUE(prober.punch(*invite, address));
    ASSERT_TRUE(host->log.wait_for(kind<ev::Connecting>));

    HandMadePeer stranger(runtime_.executor());
    EXPECT_FALSE(stranger.connects(*invite, address)) << "QUIC from an address that sent no probe";
    EXPECT_FALSE(host->log.saw(kind<ev::Closed>));

    // An address that sends a valid probe after punching is another path of the viewer.
    HandMadePeer second_path(runtime_.executor());
    second_path.probe(*invite, address);
    EXPECT_TRUE(second_path.connects(*invite, address));
    host->command(command::Close{});
    EXPECT_TRUE(host->log.wait_for(kind<ev::Closed>));
}

// Once the host has taken its viewer's connection, nobody else gets one, not even with a valid
// probe; the viewer goes on as if nothing happened.
TEST_F(SessionTest, NoSecondConnectionOnceTheViewerIsTaken) {
    auto host = start_host(test_config("Host"));
    auto invite_text = invite_of(*host);
    auto invite = codes::decode_invite(invite_text);
    ASSERT_TRUE(invite.has_value());
    const auto address = loopback_candidate(*invite);
    ASSERT_NE(address.port(), 0) << "the invite offers no loopback address";
    auto viewer = viewer_for(invite_text);
    ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));

    HandMadePeer second(runtime_.executor());
    second.probe(*invite, address);
    EXPECT_FALSE(second.connects(*invite, address));

    host->command(command::Approve{0});
    ASSERT_TRUE(viewer->log.wait_for(kind<ev::Active>));
    viewer->command(command::SendText{"still here"});
    auto text = host->log.wait_for(kind<ev::Text>);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "still here");
    host->command(command::Close{});
    EXPECT_TRUE(viewer->log.wait_for(kind<ev::Closed>));
}

// An answer submitted after the viewer has connected still pins it: one naming another
// certificate refuses the viewer before anything is granted, the viewer's own changes nothing,
// and after admission a contradicting one is reported rather than dropped.
TEST_F(SessionTest, LateAnswerPinsTheConnectedViewer) {
    struct Case {
        const char* name;
        bool own_answer;
    };
    for (const Case c : {Case{"the viewer's own answer", true}, Case{"another answer", false}}) {
        auto host = start_host(test_config("Host"));
        auto invite_text = invite_of(*host);
        auto invite = codes::decode_invite(invite_text);
        ASSERT_TRUE(invite.has_value()) << c.name;
        auto viewer = viewer_for(invite_text);
        auto own = viewer->log.wait_for(kind<ev::AnswerReady>);
        ASSERT_TRUE(own) << c.name;
        ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>)) << c.name;

        identity::Fingerprint someone_else{};
        someone_else.fill(0x5a);
        const auto other = codes::encode_answer(codes::make_answer(*invite, someone_else, {}));
        host->command(command::SubmitAnswer{c.own_answer ? own->text : other});
        if (!c.own_answer) {
            auto host_closed = host->log.wait_for(kind<ev::Closed>);
            auto viewer_closed = viewer->log.wait_for(kind<ev::Closed>);
            ASSERT_TRUE(host_closed && viewer_closed) << c.name;
            EXPECT_EQ(host_closed->reason, ErrorCode::ConnIdentityMismatch) << c.name;
            // The viewer is told no more than for any refusal.
            EXPECT_EQ(viewer_closed->reason, ErrorCode::ConnPeerRejected) << c.name;
            EXPECT_FALSE(viewer->log.saw(kind<ev::Active>)) << c.name;
            continue;
        }
        host->command(command::Approve{0});
        ASSERT_TRUE(viewer->log.wait_for(kind<ev::Active>)) << c.name;
        EXPECT_FALSE(host->log.saw(kind<ev::AnswerRejected>)) << c.name;

        host->command(command::SubmitAnswer{other});
        auto rejected = host->log.wait_for(kind<ev::AnswerRejected>);
        ASSERT_TRUE(rejected) << c.name;
        EXPECT_EQ(rejected->reason, ErrorCode::ConnIdentityMismatch) << c.name;
        viewer->command(command::SendText{"still here"});
        ASSERT_TRUE(host->log.wait_for(kind<ev::Text>)) << c.name;
        host->command(command::Close{});
        EXPECT_TRUE(viewer->log.wait_for(kind<ev::Closed>)) << c.name;
    }
}

// ---- a viewer that never reads ----

// Bytes the process's heap has handed out and not taken back, by the allocator's own count (the
// sanitizer's when it replaces the allocator: resident memory would also show its quarantine).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct PingingPeer {
    // Pings that have gone out to the network: the host's flow control lets through only what
    // its session has read, give or take one stream window.
    std::atomic<std::uint64_t> pings_out{0};
    std::atomic<bool> stop{false};
};

Bytes frames_of(const std::vector<SessionMessage>& messages) {
    Bytes out;
    for (const auto& message : messages) {
        auto frame = encode_frame(message);
        if (frame) {
            out.insert(out.end(), frame->begin(), frame->end());
        }
    }
    return out;
}

// A viewer from the invite, as a session would connect it, that asks for access and then only
// sends pings, as fast as the host takes them, and never reads anything the host sends.
asio::awaitable<std::string> ping_without_reading(std::string invite_text, identity::IdentityPtr id,
                                                  std::shared_ptr<PingingPeer> peer) {
    const auto strand = co_await asio::this_coro::executor;
    auto invite = codes::decode_invite(invite_text);
    if (!invite) {
        co_return "invite not decoded";
    }
    auto socket = net::open_session_socket(strand);
    if (!socket) {
        co_return "no socket";
    }
    std::vector<asio::ip::udp::endpoint> addresses;
    for (const auto& candidate : invite->candidates) {
        addresses.push_back(candidate.address);
    }
    net::PunchTargets targets(addresses);
    auto path = co_await net::punch(*socket, targets, invite->session_id, invite->punch_key,
                                    net::PunchRole::Viewer, std::chrono::seconds(20));
    if (!path) {
        co_return "no path";
    }
    auto endpoint = net::create_endpoint(strand, std::move(*socket), id);
    if (!endpoint) {
        co_return "no endpoint";
    }
    auto connection = co_await (*endpoint)->connect(*path, invite->host_fingerprint);
    if (!connection) {
        co_return "not connected";
    }
    auto control = co_await session::open_control_stream(*connection);
    if (!control) {
        co_return "no control stream";
    }
    const Bytes asking =
        frames_of({msg::Hello{msg::protocol_version, std::string(msg::version_text), "Pinger", 0},
                   msg::AccessRequest{0x01, std::nullopt}});
    std::string outcome = "written";
    if (!co_await control->send.write_all(asking)) {
        outcome = "request not written";
    }
    // The largest values: every answer is as long as an answer can be.
    constexpr std::uint64_t batch = 1000;
    std::vector<SessionMessage> pings;
    for (std::uint64_t i = 0; i < batch; ++i) {
        pings.push_back(msg::Ping{std::numeric_limits<std::uint64_t>::max() - i});
    }
    const Bytes flood = frames_of(pings);
    const std::size_t ping_size = flood.size() / batch;
    while (outcome == "written" && !peer->stop.load()) {
        auto written = co_await control->send.write_all(flood);
        if (!written) {
            outcome = "ended by the host";
            break;
        }
        // Keeps its own send buffer small, so that the process's heap shows the host's.
        while (control->send.unsent() > 64 * 1024 && !peer->stop.load()) {
            asio::steady_timer pause(strand, std::chrono::milliseconds(2));
            co_await pause.async_wait(asio::use_awaitable);
        }
        const auto out = control->send.written() - control->send.unsent() - asking.size();
        peer->pings_out = out / ping_size;
    }
    co_await (*endpoint)->close();
    co_return outcome;
}

// A view-only viewer pings and reads nothing. The answers fill its receive window and then wait
// on the host; the host keeps no growing pile of them, and a local close still ends the session
// at once instead of waiting behind them.
TEST_F(SessionTest, ViewerThatPingsWithoutReadingNeitherSwellsNorFreezesTheHost) {
    auto host = start_host(test_config("Host"));
    auto invite = invite_of(*host);
    auto id = identity::create_identity();
    ASSERT_TRUE(id.has_value());
    varnik::testing::Side side;
    auto peer = std::make_shared<PingingPeer>();
    auto pinging = side.start(ping_without_reading(invite, *id, peer));
    ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
    host->command(command::Approve{0});
    ASSERT_TRUE(host->log.wait_for(kind<ev::Active>));

    // Answers of 12 bytes: the peer's 1.25 MB window takes about a quarter of them; the rest
    // would wait on the host. (Pings that went out before the grant were read and dropped.)
    constexpr std::uint64_t answered = 400'000;
    constexpr std::uint64_t in_host_window = 1'250'000 / 12;
    const std::uint64_t target = peer->pings_out.load() + answered + in_host_window;
    // Beside the host's, only the peer's receive buffer grows meanwhile (to its 1.25 MB window).
    const std::size_t heap_before = heap_in_use();
    std::size_t heap_peak = heap_before;
    const auto give_up = std::chrono::steady_clock::now() + 120s;  // only against a hang
    while (peer->pings_out.load() < target && !host->log.saw(kind<ev::Closed>) &&
           std::chrono::steady_clock::now() < give_up) {
        heap_peak = std::max(heap_peak, heap_in_use());
        std::this_thread::sleep_for(50ms);
    }
    heap_peak = std::max(heap_peak, heap_in_use());
    std::printf("ping flood: %llu pings out; heap in use %zu -> at most %zu bytes\n",
                static_cast<unsigned long long>(peer->pings_out.load()), heap_before, heap_peak);
    EXPECT_FALSE(host->log.saw(kind<ev::Closed>));

    host->command(command::Close{});
    const auto asked = std::chrono::steady_clock::now();
    auto closed = host->log.wait_for(kind<ev::Closed>, 30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    peer->stop = true;
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->reason.has_value());
    EXPECT_LT(took, 10s);  // the close itself waits at most 1 s for Bye and 2 s for the endpoint
    // Room for the peer's own receive buffer filling up meanwhile (1.25 MB); a pile of 300 000
    // waiting answers would be far more.
    EXPECT_LT(heap_peak - heap_before, std::size_t{4} << 20);
    (void)varnik::testing::wait(std::move(pinging));
}

// Screen sharing from a host on a private X server: the viewer gets H.264 pictures when it
// announces the capability, JPEG bands when it does not.
class SessionScreenTest : public SessionTest, public ::testing::WithParamInterface<bool> {
  protected:
    static constexpr std::uint32_t width = 640;
    static constexpr std::uint32_t height = 480;

    void SetUp() override {
        SessionTest::SetUp();
        auto xvfb = testing::find_program("Xvfb");
        if (!xvfb) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        auto started = testing::XServer::start(
            {xvfb->string(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
            dir_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        display_.emplace("DISPLAY", server_->display());
        testing::Painter painter(server_->display());
        ASSERT_TRUE(painter.ok());
        painter.fill(0, 0, width, height, 0x202020);
        painter.fill(240, 180, 160, 120, 0xe03020);  // around the centre
        painter.sync();
    }

    testing::TempDir dir_;
    std::optional<testing::XServer> server_;
    std::optional<testing::ScopedEnv> display_;
};

TEST_P(SessionScreenTest, SharedScreenReachesTheViewer) {
    const bool h264 = GetParam();
    auto host = start_host(test_config("Host"));
    auto config = test_config("Viewer");
    config.invite_code = invite_of(*host);
    config.h264_enabled = h264;
    auto viewer = start_viewer(std::move(config));
    ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
    host->command(command::Approve{0});
    ASSERT_TRUE(viewer->log.wait_for(kind<ev::Active>));

    host->command(command::ScreenShareStart{});
    if (h264) {
        auto image = viewer->log.wait_for(kind<ev::ScreenImage>);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, width);
        EXPECT_EQ(image->height, height);
        // The red rectangle, within what colour conversion and H.264 change.
        const std::array<int, 3> red = {0xe0, 0x30, 0x20};
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(image->centre[c], red[c], 16) << "channel " << c;
        }
        EXPECT_FALSE(viewer->log.saw(kind<ev::ScreenFrame>));
    } else {
        // The first frame changes every 128-row band.
        auto tiles = viewer->log.wait_for_all(kind<ev::ScreenFrame>, 4);
        ASSERT_EQ(tiles.size(), 4u);
        std::set<std::uint32_t> rows;
        for (const auto& tile : tiles) {
            EXPECT_EQ(tile.width, width);
            EXPECT_EQ(tile.height, height);
            EXPECT_EQ(tile.x, 0u);
            rows.insert(tile.y);
        }
        EXPECT_EQ(rows, (std::set<std::uint32_t>{0, 128, 256, 384}));
        EXPECT_FALSE(viewer->log.saw(kind<ev::ScreenImage>));
    }

    host->command(command::ScreenShareStop{});
    viewer->command(command::Close{});
    auto viewer_closed = viewer->log.wait_for(kind<ev::Closed>);
    ASSERT_TRUE(viewer_closed);
    EXPECT_FALSE(viewer_closed->reason.has_value());
    EXPECT_EQ(viewer->log.events().back().kind, kind<ev::Closed>);
    auto host_closed = host->log.wait_for(kind<ev::Closed>);
    ASSERT_TRUE(host_closed);
    EXPECT_FALSE(host_closed->reason.has_value());
}

INSTANTIATE_TEST_SUITE_P(Encodings, SessionScreenTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "H264" : "JpegBands";
                         });


// What a private X server says is held down: the keys (by keycode) and the pointer buttons.
struct HeldOnServer {
    std::vector<int> keys;
    std::uint16_t buttons = 0;  // the Button1…Button5 bits of the pointer's state
    int x = -1;
    int y = -1;
};

HeldOnServer held_on(const std::string& display) {
    HeldOnServer held;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
        if (auto* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
            for (int code = 8; code < 256; ++code) {
                if ((keymap->keys[code / 8] >> (code % 8)) & 1) {
                    held.keys.push_back(code);
                }
            }
            std::free(keymap);
        }
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
            held.buttons = pointer->mask & 0x1f00;
            held.x = pointer->root_x;
            held.y = pointer->root_y;
            std::free(pointer);
        }
    }
    xcb_disconnect(c);
    return held;
}

// Remote control into a host on a private X server: the viewer's pointer lands where it points on
// the shared screen, and what the viewer still holds when the session ends (Shift and the left
// button, say) is let go by the host instead of staying stuck.
using SessionControlTest = SessionScreenTest;

TEST_F(SessionControlTest, InputLandsAndWhatIsHeldIsLetGoWhenTheSessionEnds) {
    auto host = start_host(test_config("Host"));
    auto viewer = viewer_for(invite_of(*host));
    ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
    host->command(command::Approve{0x03});
    ASSERT_TRUE(viewer->log.wait_for(kind<ev::Active>));
    host->command(command::ScreenShareStart{});

    const auto until = [&](auto done) {
        for (int i = 0; i < 100 && !done(held_on(server_->display())); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return held_on(server_->display());
    };
    viewer->command(command::Input{MouseMove{0.25F, 0.75F}});
    auto moved = until([](const HeldOnServer& h) { return h.x == 160; });
    EXPECT_EQ(moved.x, 160);
    EXPECT_EQ(moved.y, 360);

    viewer->command(command::Input{KeyDown{0x10}});  // Shift
    viewer->command(command::Input{KeyDown{0x41}});  // A, pressed and released
    viewer->command(command::Input{KeyUp{0x41}});
    viewer->command(command::Input{MouseButton{0, true}});
    auto pressed =
        until([](const HeldOnServer& h) { return h.keys.size() == 1 && h.buttons != 0; });
    EXPECT_EQ(pressed.keys.size(), 1u);  // Shift alone
    EXPECT_EQ(pressed.buttons, 0x100);   // Button1

    // The viewer ends without letting go.
    viewer->command(command::Close{});
    ASSERT_TRUE(viewer->log.wait_for(kind<ev::Closed>));
    ASSERT_TRUE(host->log.wait_for(kind<ev::Closed>));
    auto released = held_on(server_->display());
    EXPECT_TRUE(released.keys.empty());
    EXPECT_EQ(released.buttons, 0);
}

// Control follows the share: while the host shares nothing, the viewer's keys, buttons and
// pointer reach nothing on the host's desktop (its user would not see that somebody works it);
// stopping the share lets go of whatever the viewer holds; sharing again gives control back.
// The host handles its commands and the viewer's messages in order, so a chat line after a step
// shows that the other side has handled the step; and the X server handles the host's requests
// in order, so once a later pointer move has landed, an earlier event would have landed too.
TEST_F(SessionControlTest, InputReachesTheDesktopOnlyWhileTheScreenIsShared) {
    auto host = start_host(test_config("Host"));
    auto viewer = viewer_for(invite_of(*host));
    ASSERT_TRUE(host->log.wait_for(kind<ev::AwaitingApproval>));
    host->command(command::Approve{0x03});
    ASSERT_TRUE(viewer->log.wait_for(kind<ev::Active>));

    const auto until = [&](auto done) {
        for (int i = 0; i < 100 && !done(held_on(server_->display())); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return held_on(server_->display());
    };
    std::size_t host_lines = 0;
    std::size_t viewer_lines = 0;
    // The viewer's events, then a chat line that the host has received once they are handled.
    const auto viewer_sends = [&](const std::vector<InputEvent>& events) {
        for (const auto& e : events) {
            viewer->command(command::Input{e});
        }
        viewer->command(command::SendText{"after input"});
        ++host_lines;
        return host->log.wait_for_all(kind<ev::Text>, host_lines).size() == host_lines;
    };
    // A host command, then a chat line that the viewer has received once it is handled.
    const auto host_does = [&](SessionCommand c) {
        host->command(std::move(c));
        host->command(command::SendText{"done"});
        ++viewer_lines;
        return viewer->log.wait_for_all(kind<ev::Text>, viewer_lines).size() == viewer_lines;
    };
    const auto at = [](int x, int y) {
        return [x, y](const HeldOnServer& h) { return h.x == x && h.y == y; };
    };

    // Nothing shared yet: Shift, the left button and a move are dropped.
    ASSERT_TRUE(viewer_sends({KeyDown{0x10}, MouseButton{0, true}, MouseMove{0.25F, 0.75F}}));
    ASSERT_TRUE(host_does(command::ScreenShareStart{}));
    ASSERT_TRUE(viewer_sends({MouseMove{0.75F, 0.25F}}));
    auto shared = until(at(480, 120));
    EXPECT_EQ(shared.x, 480);
    EXPECT_EQ(shared.y, 120);
    EXPECT_TRUE(shared.keys.empty()) << "a key pressed before the share reached the desktop";
    EXPECT_EQ(shared.buttons, 0) << "a button pressed before the share reached the desktop";

    // Held while sharing, let go when the share stops.
    ASSERT_TRUE(viewer_sends({KeyDown{0x10}, MouseButton{0, true}}));
    auto held = until([](const HeldOnServer& h) { return h.keys.size() == 1 && h.buttons != 0; });
    EXPECT_EQ(held.keys.size(), 1u);
    EXPECT_EQ(held.buttons, 0x100);
    ASSERT_TRUE(host_does(command::ScreenShareStop{}));
    auto stopped = until([](const HeldOnServer& h) { return h.keys.empty() && h.buttons == 0; });
    EXPECT_TRUE(stopped.keys.empty()) << "Shift stayed down after the share stopped";
    EXPECT_EQ(stopped.buttons, 0) << "the button stayed down after the share stopped";

    // After the stop: dropped again, until the next share.
    ASSERT_TRUE(viewer_sends({KeyDown{0x41}, MouseButton{2, true}, MouseMove{0.5F, 0.5F}}));
    ASSERT_TRUE(host_does(command::ScreenShareStart{}));
    ASSERT_TRUE(viewer_sends({MouseMove{0.25F, 0.25F}}));
    auto again = until(at(160, 120));
    EXPECT_EQ(again.x, 160);
    EXPECT_EQ(again.y, 120);
    EXPECT_TRUE(again.keys.empty()) << "a key pressed after the share stopped reached the desktop";
    EXPECT_EQ(again.buttons, 0) << "a button pressed after the share stopped reached the desktop";

    viewer->command(command::Close{});
    ASSERT_TRUE(viewer->log.wait_for(kind<ev::Closed>));
    ASSERT_TRUE(host->log.wait_for(kind<ev::Closed>));
}

// Viewers that guess at once, each at a host session of its own in this process (one host
// session admits one viewer), share one lock-out: of a burst of wrong passwords only the first
// five cost an Argon2id run, the others are refused without one, and so is the right password
// while the lock-out lasts, with the same refusal as a wrong one. The sessions run on more
// threads than usual, so that several checks really are under way together. Runs last: the
// lock-out lasts a minute and is the process's.
class SessionLockoutTest : public SessionTest {
  protected:
    SessionLockoutTest() : SessionTest(6) {}

    struct Guess {
        std::string password;
        std::optional<ErrorCode> viewer_reason;
        std::optional<ErrorCode> host_reason;
        bool host_asked = false;  // the host's user was asked instead
    };

    // One host session per password, all waiting with their invites before the viewers start
    // together; each guess's outcome once both sides have closed.
    std::vector<Guess> guess_at_once(const std::filesystem::path& store,
                                     const std::vector<std::string>& passwords) {
        std::vector<std::unique_ptr<RunningSession>> hosts;
        std::vector<std::string> invites;
        for (std::size_t i = 0; i < passwords.size(); ++i) {
            auto config = test_config("Host " + std::to_string(i));
            config.unattended_store = store;
            hosts.push_back(start_host(config));
            invites.push_back(invite_of(*hosts.back()));
        }
        std::vector<std::unique_ptr<RunningSession>> viewers;
        for (std::size_t i = 0; i < passwords.size(); ++i) {
            viewers.push_back(viewer_for(invites[i], passwords[i]));
        }
        std::vector<Guess> guesses;
        for (std::size_t i = 0; i < passwords.size(); ++i) {
            Guess guess;
            guess.password = passwords[i];
            auto viewer_closed = viewers[i]->log.wait_for(kind<ev::Closed>, 60s);
            auto host_closed = hosts[i]->log.wait_for(kind<ev::Closed>, 60s);
            if (!viewer_closed || !host_closed) {
                ADD_FAILURE() << "guess " << i << " (" << passwords[i] << ") did not end";
            }
            if (viewer_closed) {
                guess.viewer_reason = viewer_closed->reason;
            }
            if (host_closed) {
                guess.host_reason = host_closed->reason;
            }
            guess.host_asked = hosts[i]->log.saw(kind<ev::AwaitingApproval>);
            guesses.push_back(guess);
        }
        return guesses;
    }
};

TEST_F(SessionLockoutTest, ParallelGuessesCostFiveArgon2RunsThenEvenTheRightPasswordIsRefused) {
    const std::string right = "right password";
    auto store = home_.root() / "unattended.bin";
    const unsigned at_start = argon2_runs.load();
    ASSERT_TRUE(set_password(UnattendedStore{store}, right).has_value());
    {
        // The right password admits and clears what earlier tests of this process left counted.
        auto config = test_config("Host");
        config.unattended_store = store;
        auto host = start_host(config);
        auto viewer = viewer_for(invite_of(*host), right);
        ASSERT_TRUE(viewer->log.wait_for(kind<ev::Active>));
        viewer->command(command::Close{});
        ASSERT_TRUE(host->log.wait_for(kind<ev::Closed>));
    }
    // The counter saw the hashing of the stored record and of the right password.
    const unsigned before = argon2_runs.load();
    ASSERT_EQ(before - at_start, 2u);

    struct Wave {
        const char* name;
        std::vector<std::string> passwords;
        unsigned runs;  // Argon2id runs of the process from the first wave to the end of this one
    };
    const Wave waves[] = {
        // Six wrong guesses at once: five are checked, the sixth meets the lock-out.
        {"six wrong passwords at once",
         {"wrong 1 password", "wrong 2 password", "wrong 3 password", "wrong 4 password",
          "wrong 5 password", "wrong 6 password"},
         lockout_failures},
        // While locked out nothing is hashed, the right password included.
        {"the right password among wrong ones while locked out",
         {"wrong 7 password", right, "wrong 8 password"},
         lockout_failures},
    };
    for (const auto& wave : waves) {
        SCOPED_TRACE(wave.name);
        for (const auto& guess : guess_at_once(store, wave.passwords)) {
            SCOPED_TRACE(guess.password);
            EXPECT_EQ(guess.viewer_reason, ErrorCode::ConnPeerRejected);
            EXPECT_EQ(guess.host_reason, ErrorCode::ConnPeerRejected);
            EXPECT_FALSE(guess.host_asked);
        }
        EXPECT_EQ(argon2_runs.load() - before, wave.runs);
    }
}

}  // namespace
}  // namespace varnik::session
