// A host of this process against peers that do not play by the rules: a scripted viewer that
// holds the invite and was admitted for viewing only, yet sends input, clipboard text, file
// offers and file data anyway (the host shares a private Xvfb display, so input and clipboard
// have somewhere real to land; the same script with every permission granted shows that they
// would), a man in the middle with identities of its own, and a flood of garbage at a varnik-cli
// host whose screen the genuine viewer watches. Runs in a network namespace of its own with
// loopback only.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <functional>
#include <stop_token>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "codes/codes.hpp"
#include "common/crypto.hpp"
#include "common/runtime.hpp"
#include "e2e/line_process.hpp"
#include "e2e/running_session.hpp"
#include "e2e/viewer_screen.hpp"
#include "identity/identity.hpp"
#include "net/broadcast_cell.hpp"
#include "net/punch.hpp"
#include "net/quic_endpoint.hpp"
#include "session/files/file_frames.hpp"
#include "session/messages.hpp"
#include "session/peer_rate.hpp"
#include "session/permissions.hpp"
#include "session/streams.hpp"
#include "support/log_capture.hpp"
#include "support/run_on_strand.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"
#include "support/x_server.hpp"

namespace varnik::session {
namespace {

using namespace std::chrono_literals;
using namespace e2e_sessions;
using asio::ip::udp;

const auto loopback = asio::ip::make_address("127.0.0.1");

// A viewer made by hand on its own socket: it punches, connects over QUIC, speaks the control
// protocol frame by frame and opens file streams, whatever it was granted. Every step runs on
// its strand; the test thread waits for each with a bound.
class ScriptedViewer {
  public:
    explicit ScriptedViewer(asio::any_io_executor executor)
        : strand_(asio::make_strand(executor)), socket_(strand_) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(loopback, 0));
    }

    ~ScriptedViewer() {
        (void)run<bool>([this]() -> asio::awaitable<bool> {
            control_.reset();
            if (endpoint_) {
                co_await endpoint_->close();
                endpoint_.reset();
            }
            co_return true;
        });
    }

    ScriptedViewer(const ScriptedViewer&) = delete;
    ScriptedViewer& operator=(const ScriptedViewer&) = delete;

    // Punches, connects, opens the control stream, says Hello and asks for `permissions`.
    bool connect(const codes::InviteCode& invite, udp::endpoint host, std::uint8_t permissions) {
        auto done = run<bool>([&]() -> asio::awaitable<bool> {
            const auto probe =
                net::make_probe(invite.session_id, invite.punch_key, net::PunchRole::Viewer);
            co_await socket_.async_send_to(asio::buffer(probe), host, asio::use_awaitable);
            std::array<std::uint8_t, 64> buffer{};
            udp::endpoint from;
            for (;;) {
                const auto size = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                                      asio::use_awaitable);
                if (net::check_probe(ByteView(buffer.data(), size), invite.session_id,
                                     invite.punch_key) == net::PunchRole::Host) {
                    break;
                }
            }
            auto identity = identity::create_identity();
            if (!identity) {
                co_return false;
            }
            auto created = net::create_endpoint(strand_, std::move(socket_), *identity);
            if (!created) {
                co_return false;
            }
            endpoint_ = std::move(*created);
            auto connection = co_await endpoint_->connect(host, invite.host_fingerprint);
            if (!connection) {
                co_return false;
            }
            connection_ = *connection;
            // Screen streams are taken and left unread, as a slow viewer would.
            connection_->take_stream_kind(static_cast<std::uint8_t>(StreamKind::Screen));
            auto control = co_await connection_->open_bidi();
            if (!control) {
                co_return false;
            }
            control_ = std::move(*control);
            co_return true;
        });
        return done.value_or(false) &&
               send(msg::Hello{msg::protocol_version, std::string(msg::version_text), "Scripted",
                               0}) &&
               send(msg::AccessRequest{permissions, std::nullopt});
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

    // `messages` as one write, as fast as the connection takes them.
    bool send_all(const std::vector<SessionMessage>& messages) {
        Bytes frames;
        for (const auto& message : messages) {
            auto frame = encode_frame(message);
            if (!frame) {
                return false;
            }
            frames.insert(frames.end(), frame->begin(), frame->end());
        }
        return run<bool>([this, bytes = std::move(frames)]() -> asio::awaitable<bool> {
                   auto written = co_await control_->send.write_all(bytes);
                   co_return written.has_value();
               })
            .value_or(false);
    }

    // The next control message from the host, waiting at most `limit`.
    std::optional<SessionMessage> receive(std::chrono::milliseconds limit = 30s) {
        auto received = run<std::optional<SessionMessage>>(
            [this]() -> asio::awaitable<std::optional<SessionMessage>> {
                auto message = co_await receive_message(control_->recv, buffer_);
                if (!message) {
                    co_return std::nullopt;
                }
                co_return std::move(*message);
            },
            limit);
        return received ? std::move(*received) : std::nullopt;
    }

    // Opens a file data stream for transfer `id` and sends `content` and the end frame on it.
    bool send_file_stream(std::uint32_t id, std::string_view content) {
        return run<bool>([&]() -> asio::awaitable<bool> {
                   const auto header = files::encode_transfer_id(id);
                   auto stream = co_await connection_->open_typed_stream(
                       static_cast<std::uint8_t>(StreamKind::File), header);
                   if (!stream) {
                       co_return false;
                   }
                   Bytes frames;
                   const auto bytes = as_bytes(content);
                   (void)files::append_data_frame(frames, bytes);
                   const auto end = files::encode_end_frame(crypto::sha256(bytes));
                   frames.insert(frames.end(), end.begin(), end.end());
                   auto written = co_await stream->write_all(frames);
                   if (written) {
                       (void)co_await stream->finish();
                   }
                   co_return true;
               })
            .value_or(false);
    }

  private:
    template <typename T>
    std::optional<T> run(std::function<asio::awaitable<T>()> body,
                         std::chrono::milliseconds limit = 30s) {
        return varnik::testing::run_on_strand(strand_, std::move(body), limit);
    }

    asio::strand<asio::any_io_executor> strand_;
    udp::socket socket_;
    std::unique_ptr<net::QuicEndpoint> endpoint_;
    std::optional<net::QuicConnection> connection_;
    std::optional<net::BidiStream> control_;
    ReceiveBuffer buffer_;
};

// What the private X server shows: the pointer, what is held down, and whether anybody owns
// the clipboard.
struct DisplayState {
    int x = -1;
    int y = -1;
    std::uint16_t buttons = 0;
    int keys_down = 0;
    bool clipboard_owned = false;
    friend bool operator==(const DisplayState&, const DisplayState&) = default;
};

DisplayState display_state(const std::string& display) {
    DisplayState state;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
            state.x = pointer->root_x;
            state.y = pointer->root_y;
            state.buttons = pointer->mask & 0x1f00;
            std::free(pointer);
        }
        if (auto* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
            for (int code = 8; code < 256; ++code) {
                state.keys_down += (keymap->keys[code / 8] >> (code % 8)) & 1;
            }
            std::free(keymap);
        }
        const char name[] = "CLIPBOARD";
        if (auto* atom = xcb_intern_atom_reply(
                c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr)) {
            if (auto* owner = xcb_get_selection_owner_reply(
                    c, xcb_get_selection_owner(c, atom->atom), nullptr)) {
                state.clipboard_owned = owner->owner != XCB_NONE;
                std::free(owner);
            }
            std::free(atom);
        }
    }
    xcb_disconnect(c);
    return state;
}

class HostilePeerTest : public ::testing::Test {
  protected:
    static constexpr int width = 640;
    static constexpr int height = 480;

    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        auto xvfb = testing::find_program("Xvfb");
        if (!xvfb) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        auto started = testing::XServer::start(
            {xvfb->string(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
            scratch_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        display_.emplace("DISPLAY", server_->display());
    }

    SessionConfig host_config() {
        auto config = base_config("Host", {});
        config.include_loopback = true;
        config.download_folder = downloads_.path();
        return config;
    }

    static std::optional<udp::endpoint> loopback_candidate(const codes::InviteCode& invite) {
        for (const auto& candidate : invite.candidates) {
            if (candidate.address.address() == loopback) {
                return candidate.address;
            }
        }
        return std::nullopt;
    }

    bool downloads_empty() const { return std::filesystem::is_empty(downloads_.path()); }

    testing::TempHome home_;
    testing::TempFolder downloads_;
    testing::TempFolder scratch_;
    std::optional<testing::XServer> server_;
    std::optional<testing::ScopedEnv> display_;
    Runtime runtime_{2};
};

// Admitted for viewing only, the peer's input, clipboard text, file offer and file data change
// nothing on the host: the pointer stays, nothing is held, the clipboard stays unowned, the offer
// is refused without reaching the host's user, and nothing is written to the download folder.
// Granted everything, the same script moves the pointer and reaches the user, so the checks can
// see an effect when there is one.
TEST_F(HostilePeerTest, ViewOnlyPeerCannotActOnTheHost) {
    struct Case {
        const char* name;
        std::uint8_t granted;  // what the host's user approves
        bool effects;
    };
    const std::vector<Case> cases = {
        {"view only", 0, false},
        {"everything granted", permission::all, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = display_state(server_->display());
        RunningSession host(RunningSession::Role::Host, runtime_.executor(), host_config());
        auto ready = host.log->wait_for(kind<ev::InviteReady>);
        ASSERT_TRUE(ready);
        auto invite = codes::decode_invite(ready->text);
        ASSERT_TRUE(invite);
        const auto address = loopback_candidate(*invite);
        ASSERT_TRUE(address);

        ScriptedViewer peer(runtime_.executor());
        ASSERT_TRUE(peer.connect(*invite, *address, permission::all));
        ASSERT_TRUE(host.log->wait_for(kind<ev::AwaitingApproval>));
        host.command(command::Approve{c.granted});
        ASSERT_TRUE(host.log->wait_for(kind<ev::Active>));
        std::optional<msg::AccessDecision> decision;
        for (int i = 0; i < 4 && !decision; ++i) {
            auto message = peer.receive();
            ASSERT_TRUE(message);
            if (auto* d = std::get_if<msg::AccessDecision>(&*message)) {
                decision = *d;
            }
        }
        ASSERT_TRUE(decision && decision->accepted);
        EXPECT_EQ(decision->permissions, c.granted | permission::view);
        host.command(command::ScreenShareStart{});
        // Control works only while the screen is shared: the input goes once the share runs.
        for (bool started = false; !started;) {
            auto message = peer.receive();
            ASSERT_TRUE(message) << "no ScreenStarted";
            started = std::holds_alternative<msg::ScreenStarted>(*message);
        }

        // Everything a controlling viewer would send, then a Ping: its Pong comes after the host
        // has handled all of it.
        constexpr std::uint32_t offer_id = 2;  // the viewer's transfer ids are even
        ASSERT_TRUE(peer.send(msg::Input{MouseMove{0.25F, 0.75F}}));
        ASSERT_TRUE(peer.send(msg::Input{MouseButton{0, true}}));
        ASSERT_TRUE(peer.send(msg::Input{KeyDown{0x41}}));
        ASSERT_TRUE(peer.send(msg::Clipboard{"planted by the peer"}));
        ASSERT_TRUE(peer.send(msg::FileOffer{offer_id, "planted.txt", 5}));
        ASSERT_TRUE(peer.send_file_stream(offer_id, "hello"));
        ASSERT_TRUE(peer.send(msg::Ping{42}));
        std::optional<msg::FileAnswer> answer;
        bool pong = false;
        while (!pong) {
            auto message = peer.receive();
            ASSERT_TRUE(message) << "no Pong";
            if (auto* a = std::get_if<msg::FileAnswer>(&*message)) {
                answer = *a;
            }
            pong = std::holds_alternative<msg::Pong>(*message);
        }

        if (c.effects) {
            DisplayState moved;
            for (int i = 0; i < 100; ++i) {
                moved = display_state(server_->display());
                if (moved.x == width / 4 && moved.buttons != 0 && moved.clipboard_owned) {
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            EXPECT_EQ(moved.x, width / 4);
            EXPECT_EQ(moved.y, height * 3 / 4);
            EXPECT_NE(moved.buttons, 0);
            EXPECT_TRUE(moved.clipboard_owned);
            EXPECT_TRUE(host.log->saw(kind<ev::FileOffer>));
            EXPECT_TRUE(host.log->saw(kind<ev::ClipboardReceived>));
        } else {
            EXPECT_EQ(display_state(server_->display()), before);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->id, offer_id);
            EXPECT_FALSE(answer->accept);
            EXPECT_FALSE(host.log->saw(kind<ev::FileOffer>));
            EXPECT_FALSE(host.log->saw(kind<ev::ClipboardReceived>));
        }
        EXPECT_TRUE(downloads_empty());
        EXPECT_FALSE(host.log->saw(kind<ev::Closed>)) << host.closed_reason(1ms);

        host.command(command::Close{});
        EXPECT_EQ(host.closed_reason(), "");
        // The host lets go of whatever the peer held when the session ends.
        const auto after = display_state(server_->display());
        EXPECT_EQ(after.buttons, 0);
        EXPECT_EQ(after.keys_down, 0);
        EXPECT_TRUE(downloads_empty());
    }
}

// A view-only peer sends 3 000 file offers and 3 000 chat lines in one go. Every offer is declined
// on the wire, so the peer waits for none, yet the host's user is told of none of them; of the
// chat only what the rate lets through reaches the user: at least the burst, at most the burst
// and the rate over the whole time the host took. Each flood is logged, not each line.
TEST_F(HostilePeerTest, FloodOfOffersAndChatIsCutToTheRate) {
    constexpr int flood = 3000;
    test::LogCapture log(20000);
    RunningSession host(RunningSession::Role::Host, runtime_.executor(), host_config());
    auto ready = host.log->wait_for(kind<ev::InviteReady>);
    ASSERT_TRUE(ready);
    auto invite = codes::decode_invite(ready->text);
    ASSERT_TRUE(invite);
    const auto address = loopback_candidate(*invite);
    ASSERT_TRUE(address);
    ScriptedViewer peer(runtime_.executor());
    ASSERT_TRUE(peer.connect(*invite, *address, permission::all));
    ASSERT_TRUE(host.log->wait_for(kind<ev::AwaitingApproval>));
    host.command(command::Approve{0});
    ASSERT_TRUE(host.log->wait_for(kind<ev::Active>));

    std::vector<SessionMessage> messages;
    for (int i = 0; i < flood; ++i) {
        messages.emplace_back(msg::FileOffer{std::uint32_t(2 + 2 * i), "flood.txt", 1});
        messages.emplace_back(msg::Chat{"line " + std::to_string(i)});
    }
    messages.emplace_back(msg::Ping{7});
    const auto started = Clock::now();
    ASSERT_TRUE(peer.send_all(messages));
    int declined = 0;
    for (bool pong = false; !pong;) {
        auto message = peer.receive();
        ASSERT_TRUE(message) << "no Pong";
        if (auto* answer = std::get_if<msg::FileAnswer>(&*message)) {
            declined += answer->accept ? 0 : 1;
        }
        pong = std::holds_alternative<msg::Pong>(*message);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    EXPECT_EQ(declined, flood);
    EXPECT_FALSE(host.log->saw(kind<ev::FileOffer>));
    EXPECT_FALSE(host.log->saw(kind<ev::FileFailed>));
    const auto lines = host.log->all_of(kind<ev::Text>);
    EXPECT_GE(lines.size(), std::size_t(chat_rate_limit.burst));
    EXPECT_LE(double(lines.size()),
              chat_rate_limit.burst + chat_rate_limit.per_second * seconds + 1)
        << "over " << seconds << " s";
    EXPECT_EQ(log.count("dropping chat from the peer: too many lines"), 1u);
    EXPECT_EQ(log.count("dropping file offers from the peer: too many offers"), 1u);
    EXPECT_FALSE(host.log->saw(kind<ev::Closed>)) << host.closed_reason(1ms);
    host.command(command::Close{});
    EXPECT_EQ(host.closed_reason(), "");
}

// Holds the invite (overheard, say) and stands on the path between viewer and host: as the host it
// answers the viewer's probes and QUIC handshake with an identity of its own, and as a viewer it
// punches to the real host and connects with another. Had both handshakes completed it could
// pass everything on between them; each side's pinned fingerprint keeps that from happening.
class ManInTheMiddle {
  public:
    ManInTheMiddle(asio::any_io_executor executor, codes::InviteCode invite, udp::endpoint host)
        : invite_(std::move(invite)),
          host_(host),
          viewer_strand_(asio::make_strand(executor)),
          host_strand_(asio::make_strand(executor)),
          viewer_socket_(viewer_strand_),
          host_socket_(host_strand_) {
        for (auto* socket : {&viewer_socket_, &host_socket_}) {
            socket->open(udp::v4());
            socket->bind(udp::endpoint(loopback, 0));
        }
        viewer_side_ = viewer_socket_.local_endpoint();
        host_side_ = host_socket_.local_endpoint();
    }

    ~ManInTheMiddle() {
        close(viewer_strand_, viewer_endpoint_);
        close(host_strand_, host_endpoint_);
    }

    // Where the viewer's datagrams for the host end up, and where the host's for the viewer do.
    udp::endpoint viewer_side() const { return viewer_side_; }
    udp::endpoint host_side() const { return host_side_; }

    // Starts both halves; each future says whether its handshake completed.
    void start() {
        auto viewer_done = std::make_shared<std::promise<bool>>();
        viewer_connected = viewer_done->get_future();
        asio::co_spawn(viewer_strand_, pose_as_host(), [viewer_done](std::exception_ptr e, bool ok) {
            viewer_done->set_value(!e && ok);
        });
        auto host_done = std::make_shared<std::promise<bool>>();
        host_connected = host_done->get_future();
        asio::co_spawn(host_strand_, pose_as_viewer(), [host_done](std::exception_ptr e, bool ok) {
            host_done->set_value(!e && ok);
        });
    }

    std::future<bool> viewer_connected;
    std::future<bool> host_connected;

  private:
    asio::awaitable<bool> pose_as_host() {
        const net::PunchTargets nobody;
        auto viewer = co_await net::punch(viewer_socket_, nobody, invite_.session_id,
                                          invite_.punch_key, net::PunchRole::Host, patience);
        auto identity = identity::create_identity();
        if (!viewer || !identity) {
            co_return false;
        }
        auto created = net::create_endpoint(viewer_strand_, std::move(viewer_socket_), *identity);
        if (!created) {
            co_return false;
        }
        viewer_endpoint_ = std::move(*created);
        auto connection = co_await viewer_endpoint_->accept_connection();
        co_return connection.has_value();
    }

    asio::awaitable<bool> pose_as_viewer() {
        const net::PunchTargets targets(std::vector<udp::endpoint>{host_});
        auto host = co_await net::punch(host_socket_, targets, invite_.session_id,
                                        invite_.punch_key, net::PunchRole::Viewer, patience);
        auto identity = identity::create_identity();
        if (!host || !identity) {
            co_return false;
        }
        auto created = net::create_endpoint(host_strand_, std::move(host_socket_), *identity);
        if (!created) {
            co_return false;
        }
        host_endpoint_ = std::move(*created);
        auto connection = co_await host_endpoint_->connect(*host, invite_.host_fingerprint);
        co_return connection.has_value();
    }

    static void close(asio::strand<asio::any_io_executor>& strand,
                      std::unique_ptr<net::QuicEndpoint>& endpoint) {
        auto done = std::make_shared<std::promise<void>>();
        auto closed = done->get_future();
        asio::co_spawn(
            strand,
            [&endpoint]() -> asio::awaitable<void> {
                if (endpoint) {
                    co_await endpoint->close();
                    endpoint.reset();
                }
            },
            [done](std::exception_ptr) { done->set_value(); });
        closed.wait_for(patience);
    }

    codes::InviteCode invite_;
    udp::endpoint host_;
    asio::strand<asio::any_io_executor> viewer_strand_;
    asio::strand<asio::any_io_executor> host_strand_;
    udp::socket viewer_socket_;
    udp::socket host_socket_;
    udp::endpoint viewer_side_;
    udp::endpoint host_side_;
    std::unique_ptr<net::QuicEndpoint> viewer_endpoint_;
    std::unique_ptr<net::QuicEndpoint> host_endpoint_;
};

class HostileNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(home_.ok()); }

    static SessionConfig config(const std::string& name) {
        auto config = base_config(name, {});
        config.include_loopback = true;
        config.persist_identity = true;  // the viewer comes back with the identity it answered with
        return config;
    }

    testing::TempHome home_;
    Runtime runtime_{2};
};

// A peer offers "a.pdf", cancels it and offers "a.exe" under the same id, hoping the row the
// host's user is about to accept changes under the click. The second offer is declined and never
// shown: the user only ever saw "a.pdf", and accepting that row afterwards accepts nothing.
TEST_F(HostilePeerTest, SecondOfferUnderAnOldIdIsDeclinedAndNeverShown) {
    struct Offers {
        std::mutex mutex;
        std::vector<std::pair<std::uint32_t, std::string>> seen;
    };
    auto offers = std::make_shared<Offers>();
    RunningSession host(RunningSession::Role::Host, runtime_.executor(), host_config(),
                        [offers](const SessionEvent& e) {
                            if (const auto* offer = std::get_if<ev::FileOffer>(&e)) {
                                std::lock_guard lock(offers->mutex);
                                offers->seen.emplace_back(offer->id, offer->name);
                            }
                        });
    auto ready = host.log->wait_for(kind<ev::InviteReady>);
    ASSERT_TRUE(ready);
    auto invite = codes::decode_invite(ready->text);
    ASSERT_TRUE(invite);
    const auto address = loopback_candidate(*invite);
    ASSERT_TRUE(address);
    ScriptedViewer peer(runtime_.executor());
    ASSERT_TRUE(peer.connect(*invite, *address, permission::all));
    ASSERT_TRUE(host.log->wait_for(kind<ev::AwaitingApproval>));
    host.command(command::Approve{permission::all});
    ASSERT_TRUE(host.log->wait_for(kind<ev::Active>));

    // The FileAnswers the host sends before the chat line `marker`, which it sends after
    // handling everything asked of it before.
    const auto answers_before = [&](const std::string& marker) {
        std::vector<msg::FileAnswer> answers;
        for (;;) {
            auto message = peer.receive();
            if (!message) {
                ADD_FAILURE() << "no chat line " << marker;
                return answers;
            }
            if (auto* answer = std::get_if<msg::FileAnswer>(&*message)) {
                answers.push_back(*answer);
            }
            if (auto* chat = std::get_if<msg::Chat>(&*message); chat && chat->text == marker) {
                return answers;
            }
        }
    };
    constexpr std::uint32_t id = 2;  // the viewer's transfer ids are even
    ASSERT_TRUE(peer.send(msg::FileOffer{id, "a.pdf", 5}));
    ASSERT_TRUE(host.log->wait_for(kind<ev::FileOffer>));
    ASSERT_TRUE(peer.send(msg::FileCancel{id}));
    ASSERT_TRUE(peer.send(msg::FileOffer{id, "a.exe", 5}));
    ASSERT_TRUE(peer.send(msg::Ping{7}));
    std::vector<msg::FileAnswer> declined;
    for (;;) {  // the Pong comes after the host has handled both
        auto message = peer.receive();
        ASSERT_TRUE(message) << "no Pong";
        if (auto* answer = std::get_if<msg::FileAnswer>(&*message)) {
            declined.push_back(*answer);
        }
        if (std::holds_alternative<msg::Pong>(*message)) {
            break;
        }
    }
    ASSERT_EQ(declined.size(), 1u) << "the second offer is answered";
    EXPECT_EQ(declined.front().id, id);
    EXPECT_FALSE(declined.front().accept);
    // The user clicks Accept on the row it was shown.
    host.command(command::FileRespond{id, true});
    host.command(command::SendText{"after accept"});
    EXPECT_TRUE(answers_before("after accept").empty()) << "nothing was accepted";
    EXPECT_FALSE(host.log->saw(kind<ev::Closed>)) << host.closed_reason(1ms);

    // Once the session has ended, every event it emitted has been recorded.
    host.command(command::Close{});
    EXPECT_EQ(host.closed_reason(), "");
    {
        std::lock_guard lock(offers->mutex);
        EXPECT_EQ(offers->seen,
                  (std::vector<std::pair<std::uint32_t, std::string>>{{id, "a.pdf"}}));
    }
    EXPECT_FALSE(host.log->saw(kind<ev::FileStarted>));
    EXPECT_EQ(host.log->all_of(kind<ev::FileFailed>).size(), 1u) << "only the cancel";
    EXPECT_TRUE(downloads_empty());
}

// The viewer's path to the host runs through a man in the middle who holds the invite, and the
// host has the viewer's answer. The viewer refuses the impostor's certificate with
// CONN_IDENTITY_MISMATCH, the host refuses the impostor's, nobody is asked for approval, and the
// genuine viewer, coming back on a clean path, is still admitted by the same host session.
TEST_F(HostileNetworkTest, ImpostorGetsNowhereAndTheGenuineViewerStillGetsIn) {
    RunningSession host(RunningSession::Role::Host, runtime_.executor(), config("Host"));
    auto ready = host.log->wait_for(kind<ev::InviteReady>);
    ASSERT_TRUE(ready);
    auto invite = codes::decode_invite(ready->text);
    ASSERT_TRUE(invite);
    std::optional<udp::endpoint> host_address;
    for (const auto& candidate : invite->candidates) {
        if (candidate.address.address() == loopback) {
            host_address = candidate.address;
        }
    }
    ASSERT_TRUE(host_address);

    ManInTheMiddle impostor(runtime_.executor(), *invite, *host_address);
    auto redirected = *invite;
    redirected.candidates = {{net::CandidateKind::Host, impostor.viewer_side()}};
    auto viewer_config = config("Viewer");
    viewer_config.invite_code = codes::encode_invite(redirected);
    {
        RunningSession viewer(RunningSession::Role::Viewer, runtime_.executor(), viewer_config);
        auto answer_ready = viewer.log->wait_for(kind<ev::AnswerReady>);
        ASSERT_TRUE(answer_ready);
        auto answer = codes::decode_answer(answer_ready->text);
        ASSERT_TRUE(answer);
        answer->candidates = {{net::CandidateKind::Host, impostor.host_side()}};
        host.command(command::SubmitAnswer{codes::encode_answer(*answer)});
        ASSERT_FALSE(host.log->wait_for(kind<ev::AnswerRejected>, 500ms));
        impostor.start();

        EXPECT_EQ(viewer.closed_reason(), "CONN_IDENTITY_MISMATCH");
        ASSERT_EQ(impostor.host_connected.wait_for(patience), std::future_status::ready);
        EXPECT_FALSE(impostor.host_connected.get());
        EXPECT_FALSE(viewer.log->saw(kind<ev::AwaitingHost>));
    }
    EXPECT_TRUE(host.log->saw(kind<ev::Connecting>));
    EXPECT_FALSE(host.log->saw(kind<ev::AwaitingApproval>));
    EXPECT_FALSE(host.log->saw(kind<ev::Closed>)) << host.closed_reason(1ms);

    // The genuine viewer again, with the same identity, straight to the host.
    viewer_config.invite_code = ready->text;
    RunningSession viewer(RunningSession::Role::Viewer, runtime_.executor(), viewer_config);
    ASSERT_TRUE(host.log->wait_for(kind<ev::AwaitingApproval>)) << "host " << host.closed_reason(1ms)
                                                                 << ", viewer "
                                                                 << viewer.closed_reason(1ms);
    host.command(command::Approve{0});
    EXPECT_TRUE(viewer.log->wait_for(kind<ev::Active>));
    viewer.command(command::Close{});
    EXPECT_EQ(viewer.closed_reason(), "");
    EXPECT_EQ(host.closed_reason(), "");
}

// Sends garbage at one address from a socket of its own and counts what comes back.
class Flooder {
  public:
    explicit Flooder(std::uint64_t seed) : socket_(io_), random_(seed) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(udp::v4(), 0));
        socket_.non_blocking(true);
    }

    // `count` datagrams of each kind of garbage, interleaved, or fewer when `until` comes first:
    // random bytes of random length, probes with a wrong key, valid probes of another session,
    // and QUIC Initial packets of strangers (long header, version 1, random connection ids,
    // padded to 1200 bytes).
    void flood(udp::endpoint target, int count,
               Clock::time_point until = Clock::time_point::max()) {
        const net::SessionId other_session{9, 9, 9};
        const net::PunchKey other_key{7, 7, 7};
        const auto foreign = net::make_probe(other_session, other_key, net::PunchRole::Viewer);
        for (int i = 0; i < count && Clock::now() < until; ++i) {
            Bytes noise(1 + random_() % 1400);
            for (auto& b : noise) {
                b = static_cast<std::uint8_t>(random_());
            }
            Bytes wrong_key = {'H', 'P', 'U', 'N', static_cast<std::uint8_t>(random_() % 2)};
            for (int k = 0; k < 16; ++k) {
                wrong_key.push_back(static_cast<std::uint8_t>(random_()));
            }
            Bytes initial = {0xC3, 0, 0, 0, 1, 8};
            for (int k = 0; k < 8 + 1 + 8; ++k) {
                initial.push_back(static_cast<std::uint8_t>(random_()));
            }
            initial[6 + 8] = 8;  // source connection id length
            initial.resize(1200, 0);
            for (const Bytes* datagram : {&noise, &wrong_key, &initial}) {
                send(*datagram, target);
            }
            send(Bytes(foreign.begin(), foreign.end()), target);
        }
    }

    // Datagrams that came back so far.
    int answers() {
        std::array<std::uint8_t, 2048> buffer{};
        udp::endpoint from;
        std::error_code ec;
        while (socket_.receive_from(asio::buffer(buffer), from, 0, ec) > 0 || !ec) {
            ++answers_;
        }
        return answers_;
    }

    int sent() const { return sent_; }

  private:
    void send(const Bytes& datagram, const udp::endpoint& target) {
        std::error_code ec;
        for (;;) {
            socket_.send_to(asio::buffer(datagram), target, 0, ec);
            if (ec != asio::error::would_block) {
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        sent_ += ec ? 0 : 1;
    }

    asio::io_context io_;
    udp::socket socket_;
    std::mt19937_64 random_;
    int sent_ = 0;
    int answers_ = 0;
};

// The resident memory of process `pid` in KiB, -1 when /proc does not tell.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Keeps a display moving: a square crosses a band of it, 30 steps a second, until destroyed.
class MovingSquare {
  public:
    MovingSquare(std::string display, std::uint16_t width)
        : thread_([display = std::move(display), width](std::stop_token stop) {
              testing::Painter painter(display);
              for (std::uint32_t step = 0; painter.ok() && !stop.stop_requested(); ++step) {
                  const auto x = static_cast<std::int16_t>(step * 8 % (width - 64u));
                  painter.fill(0, 200, width, 64, 0x202020);
                  painter.fill(x, 200, 64, 64, 0xffa000 ^ (step * 0x010307 & 0xffffff));
                  painter.sync();
                  std::this_thread::sleep_for(33ms);
              }
          }) {}

  private:
    std::jthread thread_;
};

// Screen updates the viewer received per second over what `during` takes.
template <typename F>
double updates_per_second(const ViewerScreen& screen, F during) {
    const auto started = Clock::now();
    const auto before = screen.updates();
    during();
    const std::chrono::duration<double> took = Clock::now() - started;
    return double(screen.updates() - before) / took.count();
}

// Garbage and wrong-key probes at the port of a host (a varnik-cli process that shares the
// private display, where a square keeps moving) while it waits for its viewer, and again for a
// few seconds during the session: none of it is answered, the viewer still gets in, its screen
// updates keep coming through the flood, and chat passes. Prints the viewer's screen updates per
// second without and during the flood and the host process's resident memory along the way.
TEST_F(HostilePeerTest, GarbageFloodGetsNoAnswerAndTheScreenKeepsComing) {
    constexpr int punching_rounds = 1000;  // four datagrams each
    constexpr int session_rounds = 50000;  // at most, for at most `window`
    constexpr auto window = 3s;
    MovingSquare moving(server_->display(), width);
    // Under the address sanitizer freed memory is held back for a while to catch late uses; the
    // host's resident memory is to show what it keeps, so it holds nothing back.
    const char* asan = std::getenv("ASAN_OPTIONS");
    e2e::LineProcess host(
        {VARNIK_CLI, "host", "--name", "Host", "--approve", "view", "--share", "--no-stun"},
        {"ASAN_OPTIONS=" + std::string(asan != nullptr ? std::string(asan) + ":" : "") +
         "quarantine_size_mb=0"});
    ASSERT_TRUE(host.started());
    auto code = host.wait_for_line("invite code: ", patience);
    ASSERT_TRUE(code) << host.output();
    auto invite = codes::decode_invite(*code);
    ASSERT_TRUE(invite);
    std::optional<udp::endpoint> address;
    for (const auto& candidate : invite->candidates) {
        if (candidate.address.address().is_v4()) {
            address = candidate.address;
        }
    }
    ASSERT_TRUE(address);
    const long rss_waiting = resident_kib(host.pid());

    Flooder while_punching(1);
    while_punching.flood(*address, punching_rounds);
    EXPECT_FALSE(host.wait_for_line("connecting", 0ms)) << host.output();

    auto screen = std::make_shared<ViewerScreen>();
    auto viewer_config = base_config("Viewer", {});
    viewer_config.invite_code = *code;
    viewer_config.audio_enabled = false;
    RunningSession viewer(RunningSession::Role::Viewer, runtime_.executor(), viewer_config,
                          [screen](const SessionEvent& e) { screen->on_event(e); });
    ASSERT_TRUE(viewer.log->wait_for(kind<ev::Active>))
        << viewer.closed_reason(1ms) << "\n"
        << host.output();
    for (const auto limit = Clock::now() + patience;
         screen->updates() == 0 && Clock::now() < limit;) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(screen->updates(), 0u) << host.output();
    const long rss_sharing = resident_kib(host.pid());

    const double quiet = updates_per_second(*screen, [&] { std::this_thread::sleep_for(window); });
    const long rss_before_flood = resident_kib(host.pid());
    Flooder during_session(2);
    const auto updates_before_flood = screen->updates();
    const double flooded = updates_per_second(*screen, [&] {
        const auto until = Clock::now() + window;
        during_session.flood(*address, session_rounds, until);
        while_punching.flood(*address, punching_rounds);  // an address that flooded before
        std::this_thread::sleep_until(until);
    });
    EXPECT_GT(screen->updates(), updates_before_flood);
    viewer.command(command::SendText{"still here"});
    EXPECT_TRUE(host.wait_for_line("chat: still here", patience)) << host.output();
    const long rss_after = resident_kib(host.pid());

    viewer.command(command::Close{});
    EXPECT_EQ(viewer.closed_reason(), "");
    EXPECT_EQ(host.wait_for_exit(patience), 0) << host.output();
    EXPECT_EQ(while_punching.answers(), 0);
    EXPECT_EQ(during_session.answers(), 0);
    EXPECT_FALSE(viewer.log->saw(kind<ev::PeerSilent>));
    std::cout << "garbage datagrams sent " << while_punching.sent() + during_session.sent()
              << " (" << during_session.sent() << " in " << window.count()
              << " s of the session), answered "
              << while_punching.answers() + during_session.answers()
              << "; viewer's screen updates per second " << quiet << " without the flood, "
              << flooded << " during it (" << screen->images() << " pictures, " << screen->tiles()
              << " bands in all); resident memory of the host process " << rss_waiting
              << " KiB waiting, " << rss_sharing << " KiB at the first picture, " << rss_before_flood
              << " KiB after sharing " << window.count() << " s more, " << rss_after
              << " KiB after the floods" << std::endl;
}

// Codes that must not open a session, each tried twice against a waiting host: an expired
// invite, an invite replayed after its session ended (its host's address now belongs to a new
// host session), an invite with one character changed, and an answer made for another session.
// Nothing reaches the new host; its own viewer then gets in as usual.
TEST_F(HostileNetworkTest, ExpiredReplayedAndForeignCodesAreRefused) {
    auto short_config = [](const std::string& name) {
        auto c = config(name);
        c.connect_timeout = 3s;
        return c;
    };
    // A session that has run to its end: its invite is the one replayed.
    std::string old_invite;
    std::string old_answer;
    {
        RunningSession host(RunningSession::Role::Host, runtime_.executor(), config("Old host"));
        auto ready = host.log->wait_for(kind<ev::InviteReady>);
        ASSERT_TRUE(ready);
        old_invite = ready->text;
        auto viewer_config = config("Viewer");
        viewer_config.invite_code = old_invite;
        RunningSession viewer(RunningSession::Role::Viewer, runtime_.executor(), viewer_config);
        auto answer = viewer.log->wait_for(kind<ev::AnswerReady>);
        ASSERT_TRUE(answer);
        old_answer = answer->text;
        ASSERT_TRUE(host.log->wait_for(kind<ev::AwaitingApproval>));
        host.command(command::Approve{0});
        ASSERT_TRUE(viewer.log->wait_for(kind<ev::Active>));
        viewer.command(command::Close{});
        ASSERT_EQ(host.closed_reason(), "");
    }

    RunningSession host(RunningSession::Role::Host, runtime_.executor(), config("Host"));
    auto ready = host.log->wait_for(kind<ev::InviteReady>);
    ASSERT_TRUE(ready);
    auto invite = codes::decode_invite(ready->text);
    ASSERT_TRUE(invite);

    auto replayed = codes::decode_invite(old_invite);
    ASSERT_TRUE(replayed);
    replayed->candidates = invite->candidates;  // the old host's address is the new host's now
    auto expired = *invite;
    expired.expires_at = codes::unix_now() - 1;

    struct Case {
        const char* name;
        std::string code;
        std::string reason;
    };
    auto altered = ready->text;  // one character of the code changed: the checksum fails
    altered[10] = altered[10] == '0' ? '1' : '0';
    const std::vector<Case> cases = {
        {"expired", codes::encode_invite(expired), "CONN_CODE_EXPIRED"},
        {"replayed", codes::encode_invite(*replayed), "CONN_NAT_TRAVERSAL_FAILED"},
        {"altered", altered, "CONN_CODE_INVALID"},
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " attempt " + std::to_string(attempt + 1));
            auto viewer_config = short_config("Viewer");
            viewer_config.invite_code = c.code;
            RunningSession viewer(RunningSession::Role::Viewer, runtime_.executor(),
                                  viewer_config);
            EXPECT_EQ(viewer.closed_reason(), c.reason);
            EXPECT_FALSE(viewer.log->saw(kind<ev::AwaitingHost>));
        }
        host.command(command::SubmitAnswer{old_answer});
        auto rejected = host.log->all_of(kind<ev::AnswerRejected>);
        for (int i = 0; i < 100 && rejected.size() < static_cast<std::size_t>(attempt + 1); ++i) {
            std::this_thread::sleep_for(20ms);
            rejected = host.log->all_of(kind<ev::AnswerRejected>);
        }
        ASSERT_EQ(rejected.size(), static_cast<std::size_t>(attempt + 1));
        EXPECT_EQ(reason_text(rejected.back().reason), "CONN_CODE_INVALID");
    }
    EXPECT_FALSE(host.log->saw(kind<ev::Connecting>));
    EXPECT_FALSE(host.log->saw(kind<ev::Closed>)) << host.closed_reason(1ms);

    auto viewer_config = config("Viewer");
    viewer_config.invite_code = ready->text;
    RunningSession viewer(RunningSession::Role::Viewer, runtime_.executor(), viewer_config);
    ASSERT_TRUE(host.log->wait_for(kind<ev::AwaitingApproval>));
    host.command(command::Approve{0});
    EXPECT_TRUE(viewer.log->wait_for(kind<ev::Active>));
    viewer.command(command::Close{});
    EXPECT_EQ(host.closed_reason(), "");
}

}  // namespace
}  // namespace varnik::session
