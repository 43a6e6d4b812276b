// A hostile viewer floods the desktop app as host: the app is the one the runner builds (offscreen,
// in this process, over this build's varnik_ffi), the viewer a peer made by hand that is admitted
// for viewing only and then sends, in one go, 3 000 file offers and 3 000 chat lines, and later
// 600 KB of chat within a quarter of a second. For each flood it prints the UI thread's longest
// stall (the longest gap between the ticks of a 5 ms timer on it, from the flood's start until
// the chat has stopped changing for two seconds), the chat lines and file rows the screen shows
// and the process's resident memory: now and its peak. Runs in a network namespace of its own.

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "app.hpp"
#include "codes/codes.hpp"
#include "common/runtime.hpp"
#include "identity/identity.hpp"
#include "net/punch.hpp"
#include "net/quic_endpoint.hpp"
#include "process_stats.hpp"
#include "session/messages.hpp"
#include "session/permissions.hpp"
#include "support/run_on_strand.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
namespace msg = varnik::session::msg;
using varnik::session::SessionMessage;

// A viewer that speaks the control protocol frame by frame, whatever it was granted.
class FloodingViewer {
  public:
    // The strand is built first and the socket on top of it, so all I/O of this peer runs on that
    // one strand. Binding to port 0 lets the system pick a free port.
    explicit FloodingViewer(asio::any_io_executor executor)
        : strand_(asio::make_strand(executor)), socket_(strand_) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    }
    // The endpoint is closed by a coroutine on the strand, and the destructor waits for it. The
    // executor given to the constructor must therefore still be running here. The control stream
    // goes first, before the endpoint that carries it.
    ~FloodingViewer() {
        (void)run<bool>([this]() -> asio::awaitable<bool> {
            control_.reset();
            if (endpoint_) {
                co_await endpoint_->close();
                endpoint_.reset();
            }
            co_return true;
        });
    }

    // Goes through the UDP punch, the QUIC connection and the control stream in that order, then
    // writes Hello and AccessRequest. True means that the request has been written, not that the
    // host has admitted the viewer.
    bool connect(const varnik::codes::InviteCode& invite, udp::endpoint host) {
        auto done = run<bool>([&]() -> asio::awaitable<bool> {
            const auto probe = varnik::net::make_probe(invite.session_id, invite.punch_key,
                                                       varnik::net::PunchRole::Viewer);
            co_await socket_.async_send_to(asio::buffer(probe), host, asio::use_awaitable);
            std::array<std::uint8_t, 64> buffer{};
            udp::endpoint from;
            // Datagrams that don't verify as the host's probe under this invite's session and key
            // are skipped. The loop has no other way out of its own, so the wait is bounded by the
            // limit that `run` passes on.
            for (;;) {
                const auto size = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                                      asio::use_awaitable);
                if (varnik::net::check_probe(varnik::ByteView(buffer.data(), size),
                                             invite.session_id, invite.punch_key) ==
                    varnik::net::PunchRole::Host) {
                    break;
                }
            }
            auto identity = varnik::identity::create_identity();
            if (!identity) {
                co_return false;
            }
            // The endpoint takes over the very socket that sent the probe, so QUIC goes out from
            // the port the host has already heard from. `socket_` is moved from afterwards, so a
            // viewer can connect only once.
            auto created = varnik::net::create_endpoint(strand_, std::move(socket_), *identity);
            if (!created) {
                co_return false;
            }
            // Kept in the member before connecting, so that the destructor closes the endpoint
            // even when a later step fails.
            endpoint_ = std::move(*created);
            auto connection = co_await endpoint_->connect(host, invite.host_fingerprint);
            if (!connection) {
                co_return false;
            }
            connection_ = *connection;
            auto control = co_await connection_->open_bidi();
            if (!control) {
                co_return false;
            }
            control_ = std::move(*control);
            co_return true;
        });
        // No result within the limit counts as a failure. The `&&` matters: `send` dereferences
        // `control_`, which is set only once the coroutine has reached its end.
        return done.value_or(false) &&
               send({msg::Hello{msg::protocol_version, std::string(msg::version_text), "Flooder",
                                0},
                     msg::AccessRequest{varnik::session::permission::all, std::nullopt}});
    }

    // `messages` in `writes` writes, `pause` apart.
    bool send(const std::vector<SessionMessage>& messages, int writes = 1,
              std::chrono::milliseconds pause = 0ms) {
        // At least one part is needed, because the index below would otherwise point into an empty
        // vector when `writes` is zero or negative.
        std::vector<varnik::Bytes> parts(std::size_t(std::max(writes, 1)));
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // All frames are encoded before the first write, so a message that can't be encoded
            // means nothing is sent, and encoding takes no time between the writes.
            auto frame = varnik::session::encode_frame(messages[i]);
            if (!frame) {
                return false;
            }
            // Spreads the messages evenly and in order, and a frame is never split between parts.
            // With 6 001 messages in 10 parts, message 600 gives 6000 / 6001 = 0, message 601
            // gives 6010 / 6001 = 1 and the last, 6 000, gives 60000 / 6001 = 9. An empty list
            // never gets here, so there is no division by zero.
            auto& part = parts[i * parts.size() / messages.size()];
            part.insert(part.end(), frame->begin(), frame->end());
        }
        return run<bool>([this, &parts, pause]() -> asio::awaitable<bool> {
                   for (std::size_t i = 0; i < parts.size(); ++i) {
                       // The pause falls between writes only, so n writes have n - 1 pauses.
                       if (i > 0) {
                           asio::steady_timer timer(strand_, pause);
                           co_await timer.async_wait(asio::use_awaitable);
                       }
                       if (!co_await control_->send.write_all(parts[i])) {
                           co_return false;
                       }
                   }
                   co_return true;
               })
            .value_or(false);
    }

    // Reads the host's messages until the Pong that answers `ping`.
    bool await_pong(std::uint64_t ping) {
        // The stream keeps its order, so when the ping is the last message sent, its Pong shows
        // that the host has read everything before it. A flood may take the host a while, hence a
        // limit of 120 s instead of the default 60 s.
        return run<bool>(
                   [this, ping]() -> asio::awaitable<bool> {
                       for (;;) {
                           auto message = co_await varnik::session::receive_message(control_->recv,
                                                                                   buffer_);
                           if (!message) {
                               co_return false;
                           }
                           // Other messages, and a Pong with another value, are read and dropped.
                           // Each flood therefore needs a ping value of its own.
                           if (auto* pong = std::get_if<msg::Pong>(&*message);
                               pong != nullptr && pong->value == ping) {
                               co_return true;
                           }
                       }
                   },
                   120s)
            .value_or(false);
    }

  private:
    // Runs `body` on the strand while the calling thread waits, so it must not be called from the
    // strand itself. An empty result means that the body gave no value.
    template <typename T>
    std::optional<T> run(std::function<asio::awaitable<T>()> body,
                         std::chrono::milliseconds limit = 60s) {
        return varnik::testing::run_on_strand(strand_, std::move(body), limit);
    }

    // Must stay declared before `socket_`, which is constructed from it.
    asio::strand<asio::any_io_executor> strand_;
    udp::socket socket_;
    std::unique_ptr<varnik::net::QuicEndpoint> endpoint_;
    std::optional<varnik::net::QuicConnection> connection_;
    // Empty until the last step of `connect`. `send` and `await_pong` dereference it without a
    // check, so they may be called only after that step has succeeded.
    std::optional<varnik::net::BidiStream> control_;
    varnik::session::ReceiveBuffer buffer_;
};

// Searches depth first and returns the first match. A hidden item cuts off its whole subtree, so
// an item that exists but isn't shown yet counts as not found, which is what lets callers poll
// until it appears.
QQuickItem* find_item(QQuickItem* root, const QString& name) {
    if (root == nullptr || !root->isVisible()) {
        return nullptr;
    }
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find_item(child, name)) {
            return found;
        }
    }
    return nullptr;
}

double resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // The text after the six characters of "VmRSS:" is a padded number in kB; `stod` skips
            // the blanks and stops at the unit. For example, 204800 kB gives 200 MiB.
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// Runs `work` on a thread of its own while the UI thread goes on, and measures the UI thread
// until `work` is done and `settled` has held for two seconds.
struct Stall {
    double longest_ms = 0;
    // From the start of the work to the last change seen, without the two quiet seconds that
    // follow.
    double seconds = 0;
};
// Must be called on the UI thread: the ticker lives on the calling thread, and `qWaitFor` keeps
// that thread's events running meanwhile. `progress` is called there too, while `work` runs on
// another thread and must not touch the UI.
Stall measure(const std::function<bool()>& work, const std::function<int()>& progress) {
    QElapsedTimer since;
    since.start();
    // Counting starts with the work and not with the first tick, so a stall that holds back the
    // first tick is measured as well.
    qint64 last_tick = since.nsecsElapsed();
    qint64 longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    // Even an idle thread shows a gap of about 5 ms, so a result near that means no stall.
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = since.nsecsElapsed();
        // A blocked thread delivers its tick late: ticks at 10 ms and 85 ms make a gap of 75 ms.
        longest = std::max(longest, now - last_tick);
        last_tick = now;
    });
    ticker.start();
    auto done = std::async(std::launch::async, work);
    // done.get() below waits for the rest and tells whether the flood went out.
    (void)QTest::qWaitFor([&] { return done.wait_for(0s) == std::future_status::ready; }, 300000);
    if (!done.get()) {
        std::puts("error: the flood did not go out");
        std::exit(1);
    }
    int seen = progress();
    QElapsedTimer quiet;
    quiet.start();
    const bool settled = QTest::qWaitFor(
        [&] {
            // Every change starts the two seconds anew, so rows that keep trickling in prolong the
            // measurement.
            if (const int now = progress(); now != seen) {
                seen = now;
                quiet.restart();
            }
            return quiet.elapsed() >= 2000;
        },
        600000);
    if (!settled) {
        std::puts("error: the app was still changing after ten minutes");
        std::exit(1);
    }
    // Nanoseconds become milliseconds, and the quiet time is taken off: 5 300 ms elapsed gives 3.3
    // s.
    return Stall{double(longest) / 1e6, double(since.elapsed() - 2000) / 1000.0};
}

}  // namespace

int main(int argc, char** argv) {
    // Without the flag the program replaces itself with the script, which is handed this program's
    // path and the flag; the second start then skips this block.
    if (argc < 2 || std::string(argv[1]) != "--in-private-network") {
        std::vector<char*> args{const_cast<char*>(VARNIK_PRIVATE_NETWORK), argv[0],
                                const_cast<char*>("--in-private-network"), nullptr};
        std::string self(4096, '\0');
        const auto length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
        // `readlink` writes no terminator and returns the length, or -1 on failure, so the string
        // is cut to what was really read.
        self.resize(length > 0 ? std::size_t(length) : 0);
        args[1] = self.data();
        ::execv(VARNIK_PRIVATE_NETWORK, args.data());
        // Reached only when `execv` failed, since on success it doesn't return.
        std::perror("in_private_network.sh");
        return 1;
    }
    // The environment has to be set before the application is built. With the XDG variables gone,
    // their defaults fall under this temporary HOME, away from the user's own files.
    QTemporaryDir home;
    ::setenv("HOME", home.path().toUtf8().constData(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("VARNIK_CORE_LIBRARY", VARNIK_FFI_PATH, 1);
    // Qt is shown the program name alone, not the flag. It keeps a reference to this variable,
    // which must outlive `application`.
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QDir::setCurrent(QStringLiteral(VARNIK_SOURCE_DIR));
    auto built = varnik::app::buildApp({QStringLiteral("varnik"), QStringLiteral("--language=en")});
    if (!built) {
        std::printf("error: %s\n", built.error().toUtf8().constData());
        return 1;
    }
    QQuickWindow* window = (*built)->window();
    window->show();
    (void)QTest::qWaitForWindowExposed(window, 30000);
    const auto item = [&](const QString& name) { return find_item(window->contentItem(), name); };
    const auto wait_item = [&](const QString& name) {
        QQuickItem* found = nullptr;
        (void)QTest::qWaitFor([&] { return (found = item(name)) != nullptr; }, 60000);
        return found;
    };
    const auto click = [&](const QString& name) {
        QQuickItem* target = wait_item(name);
        QQuickItem* router = item(QStringLiteral("app-router"));
        (void)QTest::qWaitFor([&] { return router && !router->property("busy").toBool(); }, 60000);
        if (target == nullptr) {
            std::printf("error: no %s\n", name.toUtf8().constData());
            std::exit(1);
        }
        // Computed after the waits, so the click goes to where the item is by then. An item of 200
        // x 80 at (40, 100) is clicked at (140, 140).
        const QPointF middle = target->mapToScene(QPointF(target->width(), target->height()) / 2);
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, middle.toPoint());
    };

    click(QStringLiteral("home-share-card"));
    QQuickItem* screen = wait_item(QStringLiteral("host-screen"));
    auto* session = screen ? screen->property("session").value<QObject*>() : nullptr;
    if (session == nullptr) {
        std::puts("error: no host screen");
        return 1;
    }
    // The invite is checked right below.
    (void)QTest::qWaitFor(
        [&] { return !session->property("inviteCode").toString().isEmpty(); }, 120000);
    auto invite =
        varnik::codes::decode_invite(session->property("inviteCode").toString().toStdString());
    if (!invite || invite->candidates.empty()) {
        std::puts("error: no invite");
        return 1;
    }
    // The loaded core library and this program's own copy of the session code share spdlog's
    // registry; the peer's copy registers its logger anew.
    spdlog::drop("varnik");
    // Declared before `peer` and so destroyed after it, because the peer's destructor still runs a
    // coroutine on this runtime.
    varnik::Runtime runtime(1);
    FloodingViewer peer(runtime.executor());
    // Connecting blocks its caller, while the host side needs the UI thread to show the request
    // and take the approval, so it gets a thread of its own.
    auto connected = std::async(std::launch::async, [&] {
        for (const auto& candidate : invite->candidates) {
            // The peer's socket is IPv4 only. The first IPv4 candidate decides the outcome; no
            // other is tried after it.
            if (candidate.address.address().is_v4()) {
                return peer.connect(*invite, candidate.address);
            }
        }
        return false;
    });
    // The peer asks for every permission, so these must be off before the approval for it to be
    // admitted for viewing only.
    for (const char* choice : {"allowControl", "allowClipboard", "allowFiles", "shareOnApprove"}) {
        screen->setProperty(choice, false);
    }
    click(QStringLiteral("approve-button"));
    (void)QTest::qWaitFor([&] { return session->property("phase").toString() == "active"; },
                          60000);
    if (!connected.get() || session->property("phase").toString() != "active") {
        std::puts("error: the peer was not admitted");
        return 1;
    }
    auto* chat = session->property("chat").value<QObject*>();
    auto* files = session->property("files").value<QObject*>();
    // One number for `measure` to watch. `peerTotal` is part of it so that arriving lines register
    // as progress even when the number of rows stays the same.
    const auto rows = [&] {
        return chat->property("count").toInt() + files->property("count").toInt() +
               chat->property("peerTotal").toInt();
    };
    const auto report = [&](const char* name, const Stall& stall) {
        std::printf("%-44s longest UI stall %7.1f ms over %5.1f s; chat rows %4d (peer lines "
                    "%4d), file rows %3d; resident %6.1f MiB, peak %6.1f MiB\n",
                    name, stall.longest_ms, stall.seconds, chat->property("count").toInt(),
                    chat->property("peerTotal").toInt(), files->property("count").toInt(),
                    resident_mib(), varnik::bench::peak_mib(::getpid()));
        std::fflush(stdout);
    };
    std::printf("%-44s resident %6.1f MiB, peak %6.1f MiB\n", "admitted, before any flood",
                resident_mib(), varnik::bench::peak_mib(::getpid()));
    // The same measure over a quiet second, for comparison.
    report("no flood (one quiet second)", measure(
                                              [] {
                                                  // Sleeps on the worker thread, so the UI thread
                                                  // stays free and the result is the baseline for the
                                                  // floods.
                                                  std::this_thread::sleep_for(1s);
                                                  return true;
                                              },
                                              rows));

    std::vector<SessionMessage> offers_and_chat;
    for (int i = 0; i < 3000; ++i) {
        // Gives each offer an even id of its own, from 2 up to 2 + 2 * 2999 = 6000.
        offers_and_chat.emplace_back(msg::FileOffer{std::uint32_t(2 + 2 * i), "flood.txt", 1});
        offers_and_chat.emplace_back(msg::Chat{"line " + std::to_string(i)});
    }
    // Has to be last, since its Pong marks the end of the flood.
    offers_and_chat.emplace_back(msg::Ping{1});
    report("3 000 offers + 3 000 chat lines at once", measure(
                                                          [&] {
                                                              return peer.send(offers_and_chat) &&
                                                                     peer.await_pong(1);
                                                          },
                                                          rows));

    std::vector<SessionMessage> chat_flood;
    const std::string line(99, 'x');
    for (int i = 0; i < 6000; ++i) {  // 6 000 lines of 100 bytes with their frames: 600 KB
        chat_flood.emplace_back(msg::Chat{line});
    }
    chat_flood.emplace_back(msg::Ping{2});
    report("600 KB of chat within 0.25 s", measure(
                                              [&] {
                                                  // Ten writes have nine pauses of 25 ms between them,
                                                  // 225 ms in all, which leaves a little of the
                                                  // quarter second for the writes themselves.
                                                  return peer.send(chat_flood, 10, 25ms) &&
                                                         peer.await_pong(2);
                                              },
                                              rows));
    return 0;
}
