// QUIC transport over loopback: two endpoints in one process, each on its own run time and
// thread, so that one side can be frozen and look vanished to the other.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "net/quic_core.hpp"
#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/side_thread.hpp"

namespace varnik::net {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;

using varnik::testing::Side;
using varnik::testing::wait;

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

// Two kinds of unidirectional stream, as an application would number them; the viewer's side of
// every pair takes "screen" streams, and "file" streams are taken only where a test says so.
constexpr std::uint8_t kScreenKind = 1;
constexpr std::uint8_t kFileKind = 2;

// The next incoming unidirectional stream, when it is of `kind`.
awaitable<std::optional<RecvStream>> next_stream_of(QuicConnection& conn, std::uint8_t kind) {
    auto incoming = co_await conn.accept_uni();
    if (!incoming || incoming->kind != kind) {
        co_return std::nullopt;
    }
    co_return std::move(incoming->stream);
}

awaitable<bool> take_kind(QuicConnection& conn, std::uint8_t kind) {
    conn.take_stream_kind(kind);
    co_return true;
}

// Routes the default logger, at debug level, into a buffer while it exists. Made before the
// endpoints and destroyed after the run times stopped, so no thread logs during the swap.
class CapturedLog {
  public:
    CapturedLog()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }

    int count(const std::string& text) const {
        int n = 0;
        for (const auto& line : sink_->last_formatted()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

  private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class QuicTransportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        log::init();  // VARNIK_LOG=debug (or trace, with ngtcp2's own log) shows the transport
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
        log_.reset();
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
        QuicConnection& viewer_side = keep(std::move(*connected));
        viewer_.run(take_kind(viewer_side, kScreenKind));
        return {&keep(std::move(*host_side)), &viewer_side};
    }

    static inline identity::IdentityPtr host_id_;
    static inline identity::IdentityPtr viewer_id_;
    static inline identity::IdentityPtr other_id_;

    // Declared first so they go last: the run times outlive every handle below.
    Side host_;
    Side viewer_;
    std::vector<std::unique_ptr<QuicEndpoint>> endpoints_;
    std::vector<std::unique_ptr<QuicConnection>> connections_;
    std::optional<CapturedLog> log_;
};

// ---- connection and identities ----

awaitable<std::string> viewer_says_hello(QuicConnection& conn) {
    auto control = co_await conn.open_bidi();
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
    auto control = co_await conn.accept_bidi();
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

TEST_F(QuicTransportTest, WrongHostFingerprintFailsAndTheHostAcceptsTheNextViewer) {
    auto& host = add_endpoint(host_, host_id_);
    auto& misled = add_endpoint(viewer_, viewer_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);

    auto first = host_.start(host.accept_connection());
    auto refused = viewer_.run(misled.connect(loopback(host), other_id_->fingerprint));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetError::Kind::IdentityMismatch);
    auto failed = wait(std::move(first));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, NetError::Kind::ConnectFailed);

    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);
    EXPECT_EQ(host_conn->peer_fingerprint(), viewer_id_->fingerprint);
}

TEST_F(QuicTransportTest, ExpectedClientAdmitsOnlyThePinnedViewer) {
    auto& host = add_endpoint(host_, host_id_);
    auto& intruder = add_endpoint(viewer_, other_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    host.set_expected_client(viewer_id_->fingerprint);

    // The intruder trusts the host, but the host does not trust the intruder's certificate.
    auto first = host_.start(host.accept_connection());
    auto refused = viewer_.run(intruder.connect(loopback(host), host_id_->fingerprint));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetError::Kind::IdentityMismatch);
    auto failed = wait(std::move(first));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, NetError::Kind::ConnectFailed);

    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);
    EXPECT_EQ(host_conn->peer_fingerprint(), viewer_id_->fingerprint);
}

awaitable<NetResult<void>> connect_offering(QuicEndpoint& endpoint, udp::endpoint host,
                                            identity::Fingerprint fingerprint, std::string alpn) {
    auto conn = co_await endpoint.core().connect(host, fingerprint, alpn);
    if (!conn) {
        co_return std::unexpected(conn.error());
    }
    co_return NetResult<void>{};
}

TEST_F(QuicTransportTest, ClientOfferingAnotherProtocolCannotConnect) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);

    auto attempt = host_.start(host.accept_connection());
    auto refused =
        viewer_.run(connect_offering(viewer, loopback(host), host_id_->fingerprint, "varnik/2"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetError::Kind::IdentityMismatch);
    auto failed = wait(std::move(attempt));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, NetError::Kind::ConnectFailed);
}

// Writes `der` as a PEM file of type `label`.
void write_pem(const std::filesystem::path& path, const char* label, const Bytes& der) {
    gnutls_datum_t in{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    gnutls_datum_t out{};
    ASSERT_EQ(gnutls_pem_base64_encode2(label, &in, &out), 0);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(out.data, 1, out.size, file);
    std::fclose(file);
    gnutls_free(out.data);
}

struct ProcessResult {
    int status = -1;
    std::string output;
};

ProcessResult run_process(const std::string& command) {
    ProcessResult result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
        result.output.append(chunk.data(), n);
    }
    result.status = ::pclose(pipe);
    return result;
}

// Debian's ngtcp2 example client (GnuTLS) offers its own protocol, "h3". It presents the viewer's
// own certificate, so the protocol is the only thing wrong with it.
TEST_F(QuicTransportTest, IndependentClientWithItsOwnProtocolIsRefused) {
    constexpr const char* kClient = "/usr/bin/gtlsclient";
    if (!std::filesystem::exists(kClient)) {
        GTEST_SKIP() << "ngtcp2-client is not installed";
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("varnik-quic-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    write_pem(dir / "key.pem", "PRIVATE KEY", identity::private_key_der_v1(*viewer_id_));
    write_pem(dir / "cert.pem", "CERTIFICATE", viewer_id_->cert_der);

    auto& host = add_endpoint(host_, host_id_);
    auto attempt = host_.start(host.accept_connection());
    const auto client =
        run_process(std::string(kClient) + " --handshake-timeout=10s --timeout=10s" + " --key=" +
                    (dir / "key.pem").string() + " --cert=" + (dir / "cert.pem").string() +
                    " 127.0.0.1 " + std::to_string(host.local_port()));
    std::filesystem::remove_all(dir);

    auto failed = wait(std::move(attempt));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, NetError::Kind::ConnectFailed);
    // The client's own dissection: TLS alert 120, no_application_protocol.
    EXPECT_NE(client.output.find("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x178)"),
              std::string::npos)
        << client.output;
}

TEST_F(QuicTransportTest, HandshakeUsesTls13WithOurFirstSuiteAndGroup) {
    log_.emplace();
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);
    EXPECT_EQ(log_->count("QUIC handshake complete version=TLS1.3 cipher=AES-256-GCM "
                          "group=X25519 alpn=varnik/1"),
              2);
}

// The viewer reaches the dual-stack host over IPv6 too; an IPv4-only viewer cannot try.
TEST_F(QuicTransportTest, Ipv6PeersWorkOnDualStackAndAreRefusedOnIpv4Only) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    const udp::endpoint host_v6(asio::ip::make_address("::1"), host.local_port());

    auto accepted = host_.start(host.accept_connection());
    auto connected = viewer_.run(viewer.connect(host_v6, host_id_->fingerprint));
    auto host_side = wait(std::move(accepted));
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    ASSERT_TRUE(host_side.has_value()) << host_side.error().text();
    EXPECT_EQ(host_side->remote_address(),
              udp::endpoint(asio::ip::make_address("::1"), viewer.local_port()));
    keep(std::move(*host_side));
    keep(std::move(*connected));

    auto v4_socket = udp::socket(viewer_.io(), udp::endpoint(udp::v4(), 0));
    auto v4_only = create_endpoint(viewer_.strand(), std::move(v4_socket), viewer_id_);
    ASSERT_TRUE(v4_only.has_value());
    endpoints_.push_back(std::move(*v4_only));
    auto refused = viewer_.run(endpoints_.back()->connect(host_v6, host_id_->fingerprint));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetError::Kind::ConnectFailed);
}

TEST_F(QuicTransportTest, EndpointNeedsABoundSocketAndAUsableIdentity) {
    auto unbound = create_endpoint(host_.strand(), udp::socket(host_.io()), host_id_);
    ASSERT_FALSE(unbound.has_value());
    EXPECT_EQ(unbound.error().kind, NetError::Kind::Socket);

    auto broken = std::make_shared<identity::DeviceIdentity>(*host_id_);
    broken->key_der = {0x30, 0x03, 0x02, 0x01, 0x00};
    for (const identity::IdentityPtr& id :
         {identity::IdentityPtr(broken), identity::IdentityPtr()}) {
        auto socket = open_session_socket(host_.io().get_executor());
        ASSERT_TRUE(socket.has_value());
        auto endpoint = create_endpoint(host_.strand(), std::move(*socket), id);
        ASSERT_FALSE(endpoint.has_value());
        EXPECT_EQ(endpoint.error().kind, NetError::Kind::Tls);
    }

    // A key log (tests only) that cannot be written is refused rather than silently left out.
    TransportOptions options;
    options.key_log_file = "/nonexistent-varnik-dir/keys";
    auto socket = open_session_socket(host_.io().get_executor());
    ASSERT_TRUE(socket.has_value());
    auto endpoint = create_endpoint(host_.strand(), std::move(*socket), host_id_, options);
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().kind, NetError::Kind::Tls);
}

// ---- unidirectional streams ----

struct SortingSent {
    NetResult<std::uint64_t> unknown_kind_stopped = std::unexpected(NetError{});
    NetResult<std::uint64_t> silent_stopped = std::unexpected(NetError{});
    bool screen_finished = false;
    bool file_finished = false;
};

awaitable<bool> send_screen_frame(QuicConnection& conn, std::string text) {
    auto screen = co_await conn.open_typed_stream(kScreenKind, {});
    co_return screen&& co_await write_frame(*screen, as_bytes(text)) && co_await screen->finish();
}

awaitable<SortingSent> host_sends_mixed_streams(QuicConnection& conn) {
    SortingSent sent;
    sent.screen_finished = co_await send_screen_frame(conn, "before");
    auto unknown = co_await conn.open_typed_stream(3, {});
    auto silent = co_await conn.open_uni();
    if (!unknown || !silent) {
        co_return sent;
    }
    const Bytes transfer = be32(0x01020304);
    auto file = co_await conn.open_typed_stream(kFileKind, transfer);
    sent.file_finished =
        file && co_await file->write_all(as_bytes("file data")) && co_await file->finish();
    sent.screen_finished = sent.screen_finished && co_await send_screen_frame(conn, "after");
    // Both must be dropped by the receiver: it stops them.
    sent.unknown_kind_stopped = co_await unknown->stopped();
    sent.silent_stopped = co_await silent->stopped();
    co_return sent;
}

struct SortingReceived {
    std::vector<std::string> screen_frames;
    std::optional<std::uint32_t> transfer;
    std::string file_data;
    int order_of_file = -1;
};

awaitable<std::string> read_to_end(RecvStream& stream) {
    std::string out;
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
        auto n = co_await stream.read_some(chunk);
        if (!n) {
            co_return out + "<" + n.error().text() + ">";
        }
        if (*n == 0) {
            co_return out;
        }
        out.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
}

awaitable<SortingReceived> viewer_takes_sorted_streams(QuicConnection& conn) {
    // The streams it takes come in the order they were opened, the dropped ones left out.
    SortingReceived received;
    for (int i = 0; i < 3; ++i) {
        auto incoming = co_await conn.accept_uni();
        if (!incoming) {
            co_return received;
        }
        if (incoming->kind == kScreenKind) {
            auto frame = co_await read_frame(incoming->stream, kScreenFrameLimit);
            received.screen_frames.push_back(frame ? text_of(*frame) : frame.error().text());
        } else if (incoming->kind == kFileKind) {
            received.order_of_file = i;
            if (auto id = co_await read_u32(incoming->stream)) {
                received.transfer = *id;
            }
            received.file_data = co_await read_to_end(incoming->stream);
        }
    }
    co_return received;
}

TEST_F(QuicTransportTest, UnknownAndSilentStreamsAreDroppedWithoutHarmingOthers) {
    TransportOptions options;
    options.kind_byte_wait = 300ms;
    auto& host = add_endpoint(host_, host_id_, options);
    auto& viewer = add_endpoint(viewer_, viewer_id_, options);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    viewer_.run(take_kind(*viewer_conn, kFileKind));
    auto receiving = viewer_.start(viewer_takes_sorted_streams(*viewer_conn));
    const auto sent = host_.run(host_sends_mixed_streams(*host_conn));
    const auto received = wait(std::move(receiving));

    EXPECT_TRUE(sent.screen_finished);
    EXPECT_TRUE(sent.file_finished);
    ASSERT_TRUE(sent.unknown_kind_stopped.has_value()) << sent.unknown_kind_stopped.error().text();
    EXPECT_EQ(*sent.unknown_kind_stopped, kStreamAbandoned);
    ASSERT_TRUE(sent.silent_stopped.has_value()) << sent.silent_stopped.error().text();
    EXPECT_EQ(*sent.silent_stopped, kStreamAbandoned);
    EXPECT_EQ(received.screen_frames, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(received.transfer, 0x01020304u);
    EXPECT_EQ(received.file_data, "file data");
    EXPECT_EQ(received.order_of_file, 1);

    // The connection itself is unharmed.
    auto host_heard = host_.start(host_answers(*host_conn));
    EXPECT_EQ(viewer_.run(viewer_says_hello(*viewer_conn)), "hello viewer");
    EXPECT_EQ(wait(std::move(host_heard)), "hello host");
}

awaitable<bool> send_numbered_screens(QuicConnection& conn, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        ok = co_await send_screen_frame(conn, std::to_string(i)) && ok;
    }
    co_return ok;
}

awaitable<std::vector<std::string>> take_screens_late(QuicConnection& conn, int count) {
    // Let every stream arrive first, so more wait for the queue than it has places.
    co_await sleep_for(300ms);
    std::vector<std::string> frames;
    for (int i = 0; i < count; ++i) {
        auto screen = co_await next_stream_of(conn, kScreenKind);
        if (!screen) {
            break;
        }
        auto frame = co_await read_frame(*screen, kScreenFrameLimit);
        frames.push_back(frame ? text_of(*frame) : frame.error().text());
    }
    std::sort(frames.begin(), frames.end());
    co_return frames;
}

TEST_F(QuicTransportTest, FullStreamQueueMakesLaterStreamsWaitInsteadOfLosingThem) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    constexpr int kStreams = 12;  // more than the queue's 8 places
    auto taking = viewer_.start(take_screens_late(*viewer_conn, kStreams));
    EXPECT_TRUE(host_.run(send_numbered_screens(*host_conn, kStreams)));
    std::vector<std::string> expected;
    for (int i = 0; i < kStreams; ++i) {
        expected.push_back(std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(wait(std::move(taking)), expected);
}

// Streams of a kind the receiving side does not take (now) are stopped as soon as they show,
// instead of waiting in a queue nobody reads.
struct RefusalCase {
    const char* name;
    bool host_files_accepted;  // the host's session takes file streams
    int opener_bidi;           // bidirectional streams the viewer opens (the first is control)
    int kind;                  // or a unidirectional stream of this kind from the viewer
    bool stopped;
};

awaitable<NetResult<std::uint64_t>> open_and_wait_stop(QuicConnection& conn, RefusalCase c) {
    if (c.opener_bidi > 0) {
        std::vector<BidiStream> streams;
        for (int i = 0; i < c.opener_bidi; ++i) {
            auto opened = co_await conn.open_bidi();
            if (!opened || !co_await opened->send.write_all(as_bytes("x"))) {
                co_return std::unexpected(NetError{});
            }
            streams.push_back(std::move(*opened));
        }
        co_return co_await streams.back().send.stopped();
    }
    auto uni = co_await conn.open_typed_stream(static_cast<std::uint8_t>(c.kind), as_bytes("x"));
    if (!uni) {
        co_return std::unexpected(uni.error());
    }
    co_return co_await uni->stopped();
}

awaitable<bool> host_prepares(QuicConnection& conn, bool files) {
    if (files) {
        conn.take_stream_kind(kFileKind);
    }
    co_return true;
}

TEST_F(QuicTransportTest, StreamsTheHostDoesNotTakeAreStoppedAtOnce) {
    const RefusalCase cases[] = {
        {"screen stream to the host", true, 0, 1, true},
        {"file stream before files are allowed", false, 0, 2, true},
        {"file stream once files are allowed", true, 0, 2, false},
        {"a second bidirectional stream", false, 2, 0, true},
        {"the control stream", false, 1, 0, false},
    };
    for (const auto& c : cases) {
        // Each case on endpoints of its own; a writer still waiting ends with the test.
        auto& host = add_endpoint(host_, host_id_);
        auto& viewer = add_endpoint(viewer_, viewer_id_);
        auto [host_conn, viewer_conn] = connect_pair(host, viewer);
        ASSERT_TRUE(host_conn && viewer_conn) << c.name;
        host_.run(host_prepares(*host_conn, c.host_files_accepted));
        auto stop = viewer_.start(open_and_wait_stop(*viewer_conn, c));
        // A stream that is taken is never stopped; one that is refused is within moments.
        const bool stopped = stop.wait_for(c.stopped ? 20s : 1s) == std::future_status::ready;
        EXPECT_EQ(stopped, c.stopped) << c.name;
        if (stopped) {
            auto code = stop.get();
            ASSERT_TRUE(code.has_value()) << c.name << ": " << code.error().text();
            EXPECT_EQ(*code, kStreamAbandoned) << c.name;
        }
    }
}

// ---- record limits ----

struct OversizedSent {
    bool audio_written = false;
    NetResult<std::uint64_t> screen_stopped = std::unexpected(NetError{});
    bool healthy_sent = false;
};

awaitable<OversizedSent> host_sends_oversized_records(QuicConnection& conn) {
    OversizedSent sent;
    // Audio: one record exactly at the limit, then a header announcing one byte more.
    auto audio = co_await conn.open_bidi();
    const Bytes at_limit(kAudioFrameLimit, 0x5a);
    sent.audio_written = audio && co_await write_frame(audio->send, at_limit) &&
                         co_await audio->send.write_all(be32(kAudioFrameLimit + 1));
    // Screen: a header announcing more than 10 MiB.
    auto screen = co_await conn.open_typed_stream(kScreenKind, {});
    if (screen && co_await screen->write_all(be32(kScreenFrameLimit + 1))) {
        sent.screen_stopped = co_await screen->stopped();
    }
    sent.healthy_sent = co_await send_screen_frame(conn, "still fine");
    co_return sent;
}

struct OversizedRead {
    std::size_t audio_first = 0;
    std::string audio_second;
    std::string screen_first;
    std::string screen_healthy;
};

awaitable<OversizedRead> viewer_reads_oversized_records(QuicConnection& conn) {
    OversizedRead read;
    if (auto audio = co_await conn.accept_bidi()) {
        auto first = co_await read_frame(audio->recv, kAudioFrameLimit);
        read.audio_first = first ? first->size() : 0;
        auto second = co_await read_frame(audio->recv, kAudioFrameLimit);
        read.audio_second = second ? "accepted" : second.error().text();
    }
    if (auto screen = co_await next_stream_of(conn, kScreenKind)) {
        auto first = co_await read_frame(*screen, kScreenFrameLimit);
        read.screen_first = first ? "accepted" : first.error().text();
    }
    if (auto screen = co_await next_stream_of(conn, kScreenKind)) {
        auto frame = co_await read_frame(*screen, kScreenFrameLimit);
        read.screen_healthy = frame ? text_of(*frame) : frame.error().text();
    }
    co_return read;
}

TEST_F(QuicTransportTest, OversizedRecordsEndOnlyTheirReader) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    auto reading = viewer_.start(viewer_reads_oversized_records(*viewer_conn));
    const auto sent = host_.run(host_sends_oversized_records(*host_conn));
    const auto read = wait(std::move(reading));

    EXPECT_TRUE(sent.audio_written);
    EXPECT_EQ(read.audio_first, kAudioFrameLimit);
    EXPECT_EQ(read.audio_second,
              "a malformed message was received: frame is too large: 262145 bytes");
    EXPECT_EQ(read.screen_first,
              "a malformed message was received: frame is too large: 10485761 bytes");
    // The screen reader stopped its stream and the host learned it.
    ASSERT_TRUE(sent.screen_stopped.has_value()) << sent.screen_stopped.error().text();
    EXPECT_TRUE(sent.healthy_sent);
    EXPECT_EQ(read.screen_healthy, "still fine");
}

// ---- flow control ----

struct SlowReaderReport {
    std::size_t most_buffered_stalled = 0;  // while the reader took nothing
    std::size_t most_buffered = 0;          // over the whole stream
    bool writer_done_while_stalled = true;
    std::size_t total = 0;
    bool intact = false;
    std::string error;
};

std::uint8_t pattern(std::size_t i) {
    return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
}

// How the writer hands its bytes to the stream.
enum class Handover {
    Copied,  // write_all of everything at once
    Owned,   // write_owned of one buffer per kOwnedPiece bytes, each given away
};
constexpr std::size_t kOwnedPiece = 256 * 1024;

awaitable<NetResult<void>> write_pieces(SendStream& stream, std::size_t total) {
    for (std::size_t at = 0; at < total; at += kOwnedPiece) {
        Bytes piece(std::min(kOwnedPiece, total - at));
        for (std::size_t i = 0; i < piece.size(); ++i) {
            piece[i] = pattern(at + i);
        }
        if (auto written = co_await stream.write_owned(std::move(piece)); !written) {
            co_return written;
        }
    }
    co_return NetResult<void>{};
}

awaitable<NetResult<void>> write_a_lot(QuicConnection& conn, std::size_t total, Handover handover,
                                       const std::atomic<std::size_t>& consumed,
                                       std::atomic<std::size_t>& consumed_when_done,
                                       std::atomic<bool>& done) {
    auto stream = co_await conn.open_typed_stream(kScreenKind, {});
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    NetResult<void> written;
    if (handover == Handover::Owned) {
        written = co_await write_pieces(*stream, total);
    } else {
        Bytes data(total);
        for (std::size_t i = 0; i < total; ++i) {
            data[i] = pattern(i);
        }
        written = co_await stream->write_all(data);
    }
    consumed_when_done = consumed.load();
    done = true;
    if (!written) {
        co_return written;
    }
    co_return co_await stream->finish();
}

awaitable<SlowReaderReport> read_slowly(QuicConnection& conn, std::atomic<std::size_t>& consumed,
                                        const std::atomic<bool>& writer_done) {
    SlowReaderReport report;
    auto stream = co_await next_stream_of(conn, kScreenKind);
    if (!stream) {
        report.error = "no stream";
        co_return report;
    }
    // Stall until the sender has used the whole window. (The kind byte the sorter took is too
    // small a credit for QUIC to announce, so one byte of the window stays unused.)
    while (stream->buffered() + 1 < kStreamReceiveWindow) {
        report.most_buffered = std::max(report.most_buffered, stream->buffered());
        co_await sleep_for(10ms);
    }
    // Give the sender time to push more if it could; it must not.
    co_await sleep_for(300ms);
    report.most_buffered = std::max(report.most_buffered, stream->buffered());
    report.most_buffered_stalled = report.most_buffered;
    report.writer_done_while_stalled = writer_done.load();

    Bytes chunk(64 * 1024);
    report.intact = true;
    for (;;) {
        auto n = co_await stream->read_some(chunk);
        if (!n) {
            report.error = n.error().text();
            break;
        }
        if (*n == 0) {
            break;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            report.intact = report.intact && chunk[i] == pattern(report.total + i);
        }
        report.total += *n;
        consumed = report.total;
        report.most_buffered = std::max(report.most_buffered, stream->buffered());
    }
    co_return report;
}

class SlowReaderTest : public QuicTransportTest, public ::testing::WithParamInterface<Handover> {};

TEST_P(SlowReaderTest, SlowReaderHoldsBackTheWriterAndBoundsBufferedData) {
    const Handover handover = GetParam();
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    constexpr std::size_t kTotal = 24 * 1024 * 1024;
    static_assert(kTotal > kSendWindow + kMaxStreamReceiveWindow);
    std::atomic<std::size_t> consumed{0};
    std::atomic<std::size_t> consumed_when_done{0};
    std::atomic<bool> writer_done{false};
    auto writing =
        host_.start(write_a_lot(*host_conn, kTotal, handover, consumed, consumed_when_done, writer_done));
    const auto report = viewer_.run(read_slowly(*viewer_conn, consumed, writer_done));
    const auto written = wait(std::move(writing));

    EXPECT_TRUE(written.has_value()) << written.error().text();
    EXPECT_TRUE(report.error.empty()) << report.error;
    EXPECT_FALSE(report.writer_done_while_stalled);
    // A reader that takes nothing never has its window grown; one that keeps reading may have
    // it grown, up to its limit.
    EXPECT_LE(report.most_buffered_stalled, kStreamReceiveWindow);
    EXPECT_LE(report.most_buffered, kMaxStreamReceiveWindow);
    EXPECT_EQ(report.total, kTotal);
    EXPECT_TRUE(report.intact);
    // The writer was done only once the reader had taken all but what fits in the send window
    // (exceeded by at most one given-away piece) and the largest receive window.
    const std::size_t overshoot = handover == Handover::Owned ? kOwnedPiece : 0;
    EXPECT_GE(consumed_when_done.load(),
              kTotal - kSendWindow - overshoot - kMaxStreamReceiveWindow);
}

INSTANTIATE_TEST_SUITE_P(Handovers, SlowReaderTest,
                         ::testing::Values(Handover::Copied, Handover::Owned),
                         [](const ::testing::TestParamInfo<Handover>& info) {
                             return info.param == Handover::Owned ? std::string("Owned")
                                                                  : std::string("Copied");
                         });

// ---- finished streams are forgotten ----

// How the receiver of a record stream ends its reading before it drops the stream.
enum class ReadEnd {
    ToTheEnd,     // reads on until the end of the stream
    RecordOnly,   // takes the record it expects and drops the stream at once
};

awaitable<NetResult<void>> send_records(QuicConnection& conn, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
        auto stream = co_await conn.open_typed_stream(kFileKind, {});
        if (!stream) {
            co_return std::unexpected(stream.error());
        }
        if (auto written = co_await write_frame(*stream, Bytes(size, std::uint8_t(i)));
            !written) {
            co_return written;
        }
        if (auto finished = co_await stream->finish(); !finished) {
            co_return finished;
        }
    }
    co_return NetResult<void>{};
}

awaitable<int> receive_records(QuicConnection& conn, int count, std::size_t size, ReadEnd end) {
    int intact = 0;
    for (int i = 0; i < count; ++i) {
        auto stream = co_await next_stream_of(conn, kFileKind);
        if (!stream) {
            co_return intact;
        }
        auto record = co_await read_frame(*stream, size);
        const bool whole = record && *record == Bytes(size, std::uint8_t(i));
        if (end == ReadEnd::ToTheEnd) {
            std::array<std::uint8_t, 16> rest;
            auto n = co_await stream->read_some(rest);
            intact += whole && n && *n == 0 ? 1 : 0;
        } else {
            intact += whole ? 1 : 0;
        }
    }
    co_return intact;
}

awaitable<std::size_t> streams_settle_at(QuicEndpoint& endpoint, std::size_t wanted) {
    for (int i = 0; i < 100 && endpoint.core().stream_count() != wanted; ++i) {
        co_await sleep_for(20ms);
    }
    co_return endpoint.core().stream_count();
}

awaitable<std::size_t> receive_memory_of(QuicEndpoint& endpoint) {
    co_return endpoint.core().receive_memory();
}

class FinishedStreamTest : public QuicTransportTest, public ::testing::WithParamInterface<ReadEnd> {};

// Streams that carried a record each and ended are forgotten by both sides (with the memory of
// their buffers) however the receiver ended its reading, and each forgotten stream lets the peer
// open another: a session sends every file on a stream of its own, so more streams than the
// hundred the peer may have open at once must go through, and nothing may add up over a long
// session.
TEST_P(FinishedStreamTest, BothSidesForgetThemWithTheirBuffers) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);
    viewer_.run(take_kind(*viewer_conn, kFileKind));
    const std::size_t host_before = host_.run(streams_settle_at(host, 0));
    const std::size_t viewer_before = viewer_.run(streams_settle_at(viewer, 0));

    constexpr int kStreams = 130;
    constexpr std::size_t kSize = 100'000;
    auto sending = host_.start(send_records(*host_conn, kStreams, kSize));
    EXPECT_EQ(viewer_.run(receive_records(*viewer_conn, kStreams, kSize, GetParam())), kStreams);
    const auto sent = wait(std::move(sending));
    EXPECT_TRUE(sent.has_value()) << sent.error().text();

    EXPECT_EQ(host_.run(streams_settle_at(host, host_before)), host_before);
    EXPECT_EQ(viewer_.run(streams_settle_at(viewer, viewer_before)), viewer_before);
    EXPECT_EQ(viewer_.run(receive_memory_of(viewer)), 0u);
}

INSTANTIATE_TEST_SUITE_P(ReadEnds, FinishedStreamTest,
                         ::testing::Values(ReadEnd::ToTheEnd, ReadEnd::RecordOnly),
                         [](const ::testing::TestParamInfo<ReadEnd>& info) {
                             return info.param == ReadEnd::ToTheEnd ? std::string("ToTheEnd")
                                                                    : std::string("RecordOnly");
                         });

// ---- a peer that floods before it is admitted ----

// The process's resident memory in bytes (reported, not asserted: the sanitizers' quarantine
// keeps freed memory resident).
std::size_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// What a flooding peer does on each stream it opens.
enum class FloodStyle {
    Bulk,     // everything it can, in large writes
    OneByte,  // one byte per STREAM frame
};

struct Flood {
    std::size_t writers = 0;            // every stream but the control stream
    std::atomic<std::size_t> ended{0};  // writers that finished or failed
};

awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

// Writes `data` on `stream`: in one go, or one byte per flush.
awaitable<NetResult<void>> flood_write(SendStream& stream, ByteView data, FloodStyle style) {
    if (style == FloodStyle::Bulk) {
        co_return co_await stream.write_all(data);
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (auto written = co_await stream.write_all(data.subspan(i, 1)); !written) {
            co_return written;
        }
        co_await yield_once();  // lets the connection send this byte in a frame of its own
    }
    co_return NetResult<void>{};
}

awaitable<void> flood_stream(SendStream stream, ByteView data, FloodStyle style,
                             std::shared_ptr<Flood> flood) {
    // Writing only fills the send buffer; finishing waits until the host has taken it all.
    auto written = co_await flood_write(stream, data, style);
    if (written) {
        auto finished = co_await stream.finish();
        (void)finished;
    }
    ++flood->ended;
}

// Opens every stream the host allows, bidirectional (the first is the control stream) and
// unidirectional of every kind, and writes `data` on each. The control stream's writer is returned
// for the test; the others run on their own.
awaitable<NetResult<BidiStream>> start_flood(QuicConnection& conn, ByteView data, FloodStyle style,
                                             std::shared_ptr<Flood> flood) {
    auto control = co_await conn.open_bidi();
    if (!control) {
        co_return control;
    }
    const auto executor = co_await asio::this_coro::executor;
    constexpr int kPerDirection = 100;  // what the host's transport settings allow at once
    // Every stream is opened before the writers start: they fill the send window at once.
    std::vector<SendStream> streams;
    for (int i = 1; i < kPerDirection; ++i) {
        auto extra = co_await conn.open_bidi();
        if (!extra) {
            break;
        }
        streams.push_back(std::move(extra->send));
    }
    for (int i = 0; i < kPerDirection; ++i) {
        auto uni = co_await conn.open_typed_stream(static_cast<std::uint8_t>(1 + i % 3), {});
        if (!uni) {
            break;
        }
        streams.push_back(std::move(*uni));
    }
    flood->writers = streams.size();
    for (auto& stream : streams) {
        asio::co_spawn(executor, flood_stream(std::move(stream), data, style, flood),
                       asio::detached);
    }
    co_return control;
}

// Watches the host's receive buffers until the flood has ended and settled, or they pass `bound`.
awaitable<std::size_t> watch_receive_memory(QuicEndpoint& host, std::shared_ptr<Flood> flood,
                                            std::size_t bound, std::size_t& peak_resident) {
    std::size_t most = 0;
    std::optional<std::chrono::steady_clock::time_point> settled;
    for (;;) {
        most = std::max(most, host.core().receive_memory());
        peak_resident = std::max(peak_resident, resident_bytes());
        if (most > bound) {
            co_return most;
        }
        const bool ended = flood->ended.load() == flood->writers;
        if (ended && !settled) {
            settled = std::chrono::steady_clock::now() + 500ms;
        }
        if (settled && std::chrono::steady_clock::now() >= *settled) {
            co_return most;
        }
        co_await sleep_for(20ms);
    }
}

awaitable<NetResult<BidiStream>> take_control(QuicConnection& conn) {
    co_return co_await conn.accept_bidi();
}

// The host reads the whole control stream and answers on it.
awaitable<std::string> host_reads_control(BidiStream& control, std::size_t expected) {
    Bytes data(expected);
    if (!co_await control.recv.read_exact(data)) {
        co_return "read failed";
    }
    for (std::size_t i = 0; i < expected; ++i) {
        if (data[i] != pattern(i)) {
            co_return "corrupted at " + std::to_string(i);
        }
    }
    if (!co_await write_frame(control.send, as_bytes("still served"))) {
        co_return "write failed";
    }
    co_return "intact";
}

awaitable<std::string> viewer_control_round(BidiStream& control, ByteView data, FloodStyle style) {
    if (!co_await flood_write(control.send, data, style)) {
        co_return "write failed";
    }
    auto answer = co_await read_frame(control.recv, 64);
    co_return answer ? text_of(*answer) : answer.error().text();
}

class FloodTest : public QuicTransportTest, public ::testing::WithParamInterface<FloodStyle> {};

// A peer that has only completed the handshake (nobody approved it yet) opens every stream it may
// and writes all it can; the host, whose session holds the control stream but reads nothing yet,
// keeps its receive buffers within a fixed bound and the control stream still works.
TEST_P(FloodTest, PeerCannotMakeTheHostBufferMoreThanAFixedBound) {
    const FloodStyle style = GetParam();
    auto& host = add_endpoint(host_, host_id_);
    auto& attacker = add_endpoint(viewer_, other_id_);
    auto [host_conn, attacker_conn] = connect_pair(host, attacker);
    ASSERT_TRUE(host_conn && attacker_conn);

    // Bulk: more than a stream window on every stream; one byte per frame: enough frames to show
    // what each one costs.
    const std::size_t per_stream = style == FloodStyle::Bulk ? 2 * kStreamReceiveWindow : 3000;
    Bytes data(per_stream);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = pattern(i);
    }
    // The control stream's window and the connection's own allowance for everything else.
    constexpr std::size_t kBound = 2 * kStreamReceiveWindow;

    const std::size_t resident_before = resident_bytes();
    auto taking = host_.start(take_control(*host_conn));
    auto flood = std::make_shared<Flood>();
    auto control = viewer_.run(start_flood(*attacker_conn, data, style, flood));
    ASSERT_TRUE(control.has_value()) << control.error().text();
    auto host_control = wait(std::move(taking));
    ASSERT_TRUE(host_control.has_value()) << host_control.error().text();

    auto viewer_round = viewer_.start(viewer_control_round(*control, data, style));
    std::size_t peak_resident = resident_before;
    const auto most = host_.run(watch_receive_memory(host, flood, kBound, peak_resident));
    std::printf(
        "flood %s: host receive buffers at most %zu bytes; process resident %zu -> %zu "
        "bytes\n",
        style == FloodStyle::Bulk ? "bulk" : "one-byte", most, resident_before, peak_resident);
    EXPECT_LE(most, kBound);
    if (most > kBound) {
        // The flood goes on, on buffers of this test: stop both sides first.
        host_.freeze();
        viewer_.freeze();
        return;
    }

    EXPECT_EQ(host_.run(host_reads_control(*host_control, per_stream)), "intact");
    EXPECT_EQ(wait(std::move(viewer_round)), "still served");
    host_.run([](BidiStream) -> awaitable<bool> { co_return true; }(std::move(*host_control)));
    viewer_.run([](BidiStream) -> awaitable<bool> { co_return true; }(std::move(*control)));
}

INSTANTIATE_TEST_SUITE_P(Styles, FloodTest,
                         ::testing::Values(FloodStyle::Bulk, FloodStyle::OneByte),
                         [](const auto& info) {
                             return std::string(info.param == FloodStyle::Bulk ? "Bulk"
                                                                               : "OneByteFrames");
                         });

// The host reads the control stream as fast as it comes, then stops reading; what it then holds
// stays within one stream window: reading fast never grows the control stream's window.
awaitable<std::size_t> host_reads_then_stalls(BidiStream& control, std::size_t fast_bytes) {
    Bytes chunk(64 * 1024);
    for (std::size_t taken = 0; taken < fast_bytes;) {
        auto n = co_await control.recv.read_some(chunk);
        if (!n || *n == 0) {
            co_return 0;
        }
        taken += *n;
    }
    std::size_t most = 0;
    for (int i = 0; i < 50; ++i) {  // half a second without reading
        most = std::max(most, control.recv.buffered());
        co_await sleep_for(10ms);
    }
    co_return most;
}

TEST_F(QuicTransportTest, ReadingTheControlStreamFastNeverGrowsItsWindow) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    auto taking = host_.start(take_control(*host_conn));
    auto control = viewer_.run(viewer_conn->open_bidi());
    ASSERT_TRUE(control.has_value()) << control.error().text();
    const Bytes data(16 * kStreamReceiveWindow, 0x5a);
    auto writing = viewer_.start(control->send.write_all(data));
    auto host_control = wait(std::move(taking));
    ASSERT_TRUE(host_control.has_value()) << host_control.error().text();

    const auto most = host_.run(host_reads_then_stalls(*host_control, 8 * kStreamReceiveWindow));
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, kStreamReceiveWindow);
    host_control->recv.stop();
    (void)wait(std::move(writing));
    host_.run([](BidiStream) -> awaitable<bool> { co_return true; }(std::move(*host_control)));
    viewer_.run([](BidiStream) -> awaitable<bool> { co_return true; }(std::move(*control)));
}

awaitable<bool> closed_within(QuicConnection& conn, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!conn.is_closed() && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(20ms);
    }
    co_return conn.is_closed();
}

// Once the host's session has its connection nobody accepts another: a further peer's completed
// handshake is closed instead of being kept (with whatever it sends) for an accept that never
// comes. The served connection goes on.
TEST_F(QuicTransportTest, HandshakenConnectionsNobodyAcceptsAreClosed) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto& stranger = add_endpoint(viewer_, other_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    // The close may come before the stranger saw its handshake confirmed, or just after; either
    // way far sooner than the idle timeout that would end the connection otherwise.
    auto unserved = viewer_.run(stranger.connect(loopback(host), host_id_->fingerprint));
    if (unserved) {
        auto& stranger_conn = keep(std::move(*unserved));
        EXPECT_TRUE(viewer_.run(closed_within(stranger_conn, 10s)));
    } else {
        EXPECT_EQ(unserved.error().kind, NetError::Kind::ConnectFailed);
    }

    EXPECT_FALSE(host_conn->is_closed());
    auto host_heard = host_.start(host_answers(*host_conn));
    EXPECT_EQ(viewer_.run(viewer_says_hello(*viewer_conn)), "hello viewer");
    EXPECT_EQ(wait(std::move(host_heard)), "hello host");
}

// ---- closing ----

awaitable<NetResult<BidiStream>> open_and_greet(QuicConnection& conn) {
    auto control = co_await conn.open_bidi();
    if (control && !co_await write_frame(control->send, as_bytes("hi"))) {
        co_return std::unexpected(NetError{NetError::Kind::Closed, {}});
    }
    co_return control;
}

// Reads one record, tells `first_read` (if given), then waits for a second record.
awaitable<std::string> accept_and_read(QuicConnection& conn,
                                       std::promise<void>* first_read = nullptr) {
    auto control = co_await conn.accept_bidi();
    if (!control) {
        co_return control.error().text();
    }
    auto first = co_await read_frame(control->recv, 64);
    if (!first) {
        co_return first.error().text();
    }
    if (first_read != nullptr) {
        first_read->set_value();
    }
    // Waits for a second record that never comes; the connection's end decides.
    auto second = co_await read_frame(control->recv, 64);
    co_return text_of(*first) + "|" + (second ? text_of(*second) : second.error().text());
}

awaitable<std::string> close_and_accept(QuicEndpoint& endpoint) {
    const auto outcome = co_await close_endpoint(endpoint);
    auto later = co_await endpoint.accept_connection();
    co_return std::string(outcome == CloseOutcome::Idle ? "idle" : "time limit") + "|" +
        (later ? "accepted" : later.error().text());
}

TEST_F(QuicTransportTest, CloseEndsThePeersStreamsAndLaterAccepts) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    // The viewer waits for more on the control stream while the host closes. (A close abandons
    // what was written but not yet sent, so the host waits until its greeting was read.)
    std::promise<void> greeted;
    auto viewer_reading = viewer_.start(accept_and_read(*viewer_conn, &greeted));
    auto audio = host_.run(open_and_greet(*host_conn));
    ASSERT_TRUE(audio.has_value());
    wait(greeted.get_future());
    EXPECT_EQ(host_.run(close_and_accept(host)), "idle|the connection was closed");
    EXPECT_EQ(wait(std::move(viewer_reading)), "hi|the connection was closed");
    host_.run([](BidiStream) -> awaitable<bool> { co_return true; }(std::move(*audio)));
}

TEST_F(QuicTransportTest, CloseEndsWhenTheVanishedPeersClosingPeriodIsOver) {
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    viewer_.freeze();
    // The connection measured a loopback round trip, so its closing period is short and the
    // wait ends with it; nothing from the peer is needed.
    EXPECT_EQ(host_.run(close_and_accept(host)), "idle|the connection was closed");
}

awaitable<bool> close_with_reason(QuicConnection& conn, std::string reason) {
    conn.core()->close(7, reason);
    co_return true;
}

// The reason a peer gives with its CONNECTION_CLOSE is its own text: it reaches the log escaped,
// on one line, so it can neither forge log lines nor steer the terminal that shows them.
TEST_F(QuicTransportTest, ThePeersCloseReasonIsLoggedEscaped) {
    log_.emplace();
    auto& host = add_endpoint(host_, host_id_);
    auto& viewer = add_endpoint(viewer_, viewer_id_);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    viewer_.run(close_with_reason(*viewer_conn, "bye\x1b[2J\x1b[H\nnumber: 000 000\\x1b"));
    EXPECT_TRUE(host_.run(closed_within(*host_conn, 10s)));
    EXPECT_EQ(log_->count("QUIC connection closed by the peer code=7 application=true "
                          "reason=bye\\x1b[2J\\x1b[H\\nnumber: 000 000\\\\x1b"),
              1);
    EXPECT_EQ(log_->count("\x1b"), 0) << "an escape character reached the log";
    EXPECT_EQ(log_->count("\nnumber"), 0) << "the reason started a line of its own";
}

awaitable<std::string> connect_and_report(QuicEndpoint& endpoint, udp::endpoint peer,
                                          identity::Fingerprint fingerprint) {
    auto conn = co_await endpoint.connect(peer, fingerprint);
    co_return conn ? std::string("connected") : conn.error().text();
}

awaitable<CloseOutcome> close_only(QuicEndpoint& endpoint) {
    co_return co_await close_endpoint(endpoint);
}

// A peer that never answered leaves the connection without a measured round trip; its closing
// period would last longer than 2 s, so the limit ends the wait.
TEST_F(QuicTransportTest, CloseStopsAtItsTimeLimitWhenThePeerNeverAnswered) {
    asio::io_context silent_io;
    udp::socket silent(silent_io, udp::endpoint(udp::v4(), 0));
    auto& viewer = add_endpoint(viewer_, viewer_id_);

    auto connecting = viewer_.start(connect_and_report(
        viewer, {asio::ip::make_address("127.0.0.1"), silent.local_endpoint().port()},
        host_id_->fingerprint));
    std::array<std::uint8_t, 2048> initial;
    udp::endpoint from;
    ASSERT_GE(silent.receive_from(asio::buffer(initial), from), 1200u);  // the client's Initial

    EXPECT_EQ(viewer_.run(close_only(viewer)), CloseOutcome::TimeLimit);
    EXPECT_EQ(wait(std::move(connecting)), "the connection could not be established");
}

// ---- idle timeout and keep-alive ----

struct IdleCase {
    const char* name;
    std::chrono::milliseconds keep_alive;
    bool viewer_vanishes;
    bool survives;
};

class IdleTest : public QuicTransportTest, public ::testing::WithParamInterface<IdleCase> {};

awaitable<std::string> exchange_after_pause(QuicConnection& viewer_conn, BidiStream& control) {
    const auto written = co_await write_frame(control.send, as_bytes("still here"));
    std::string result = "written";
    if (!written) {
        result = viewer_conn.is_closed() ? "closed" : "write failed";
    }
    co_return result;
}

TEST_P(IdleTest, ConnectionEndsOnlyWhenNothingArrivesForTheIdleTimeout) {
    const auto& c = GetParam();
    TransportOptions options;
    options.idle_timeout = 500ms;
    options.keep_alive = c.keep_alive;
    auto& host = add_endpoint(host_, host_id_, options);
    auto& viewer = add_endpoint(viewer_, viewer_id_, options);
    auto [host_conn, viewer_conn] = connect_pair(host, viewer);
    ASSERT_TRUE(host_conn && viewer_conn);

    // The host reads "hi", then waits for a second record across a quiet period four times the
    // idle timeout.
    std::promise<void> greeted;
    auto host_reading = host_.start(accept_and_read(*host_conn, &greeted));
    auto control = viewer_.run(open_and_greet(*viewer_conn));
    ASSERT_TRUE(control.has_value());
    wait(greeted.get_future());
    if (c.viewer_vanishes) {
        viewer_.freeze();
    }
    std::this_thread::sleep_for(2s);

    if (c.survives) {
        EXPECT_EQ(viewer_.run(exchange_after_pause(*viewer_conn, *control)), "written");
        EXPECT_EQ(wait(std::move(host_reading)), "hi|still here");
    } else {
        EXPECT_EQ(wait(std::move(host_reading)), "hi|the connection was closed");
        if (!c.viewer_vanishes) {
            EXPECT_EQ(viewer_.run(exchange_after_pause(*viewer_conn, *control)), "closed");
        }
    }
    if (!c.viewer_vanishes) {
        viewer_.run([](BidiStream) -> awaitable<bool> { co_return true; }(std::move(*control)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeepAlive, IdleTest,
    ::testing::Values(IdleCase{"keep_alive_keeps_a_quiet_connection", 100ms, false, true},
                      IdleCase{"without_keep_alive_a_quiet_connection_ends", 0ms, false, false},
                      IdleCase{"keep_alive_cannot_keep_a_vanished_peer", 100ms, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnik::net
