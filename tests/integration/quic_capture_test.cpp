// A loopback QUIC connection between two endpoints, captured by dumpcap and dissected by tshark:
// what we put on the wire must read as QUIC version 1 with the protocol "varnik/1", and the key
// log each endpoint exports (an option for tests only) must let tshark decrypt the handshake and
// the application data. Runs in a network namespace of its own, so only this test's packets are
// on its loopback.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "e2e/line_process.hpp"
#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"

namespace varnik::net {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMarker = "varnik capture check: application data";

bool installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command.
std::string output_of(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

std::string hex(std::string_view text) {
    std::string out;
    char digits[3];
    for (const unsigned char c : text) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

std::string without(std::string text, char removed) {
    std::erase(text, removed);
    return text;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find(separator, start), text.size());
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Every value of a tshark field column (several per packet when QUIC packets are coalesced).
std::vector<std::string> column(const std::string& lines, std::size_t index) {
    std::vector<std::string> values;
    for (const auto& line : split(lines, '\n')) {
        const auto fields = split(line, '\t');
        if (index < fields.size()) {
            for (auto& value : split(fields[index], ',')) {
                if (!value.empty()) {
                    values.push_back(std::move(value));
                }
            }
        }
    }
    return values;
}

// Host: takes the viewer's control stream and reads it to its end.
asio::awaitable<std::string> host_side(QuicEndpoint& endpoint) {
    std::string received;
    auto connection = co_await accept_connection(endpoint);
    if (connection) {
        auto control = co_await connection->accept_bidi();
        Bytes buffer(4096);
        while (control) {
            auto n = co_await control->recv.read_some(buffer);
            if (!n || *n == 0) {
                break;
            }
            received.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
    }
    (void)co_await close_endpoint(endpoint);
    co_return received;
}

// Viewer: connects, sends the marker on the control stream and waits until it is acknowledged.
asio::awaitable<bool> viewer_side(QuicEndpoint& endpoint, std::uint16_t port,
                                  identity::Fingerprint host) {
    bool sent = false;
    const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
    auto connection = co_await endpoint.connect(address, host);
    if (connection) {
        auto control = co_await connection->open_bidi();
        if (control) {
            const ByteView marker = as_bytes(kMarker);
            const auto written = co_await control->send.write_all(marker);
            const auto finished = co_await control->send.finish();
            sent = written.has_value() && finished.has_value();
        }
    }
    (void)co_await close_endpoint(endpoint);
    co_return sent;
}

// The value every packet shows in the first column (a retransmission shows it again); empty when
// no packet shows one, "(differing)" when they disagree.
std::string only_value(const std::string& lines) {
    const auto values = column(lines, 0);
    if (values.empty()) {
        return {};
    }
    const bool same = std::all_of(values.begin(), values.end(),
                                  [&](const std::string& v) { return v == values.front(); });
    return same ? values.front() : "(differing)";
}

class QuicCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!installed("tshark") || !installed("dumpcap")) {
            GTEST_SKIP() << "tshark or dumpcap is not installed (./x test installs tshark)";
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnik-capture-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // What tshark shows of the capture, one line per packet, with the given key log (or none).
    std::string dissect(const std::filesystem::path& keys, const std::string& filter,
                        const std::string& fields) const {
        std::string command = "tshark -n -r '" + capture().string() + "'";
        if (!keys.empty()) {
            command += " -o 'tls.keylog_file:" + keys.string() + "'";
        }
        return output_of(command + " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null");
    }

    std::filesystem::path capture() const { return dir_ / "quic.pcapng"; }

    // Sends a marking datagram (not QUIC) to `port` and waits until it shows in the capture file.
    // dumpcap says it is capturing a moment before it is, and it takes packets from the kernel in
    // blocks, dropping a block it has not taken yet when it is stopped: a mark seen in the file
    // shows that capturing has begun, or that everything sent before the mark has been written.
    // The bound only turns a hang into a failure.
    bool mark(const std::string& name, std::uint16_t port) const {
        asio::io_context io;
        asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        const std::string text = "varnik capture " + name;
        const std::string datagram = std::string(1, '\0') + text;
        const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
        for (const auto limit = std::chrono::steady_clock::now() + 120s;
             std::chrono::steady_clock::now() < limit;) {
            // Sent again each round: a mark sent before capturing began is never seen.
            probe.send_to(asio::buffer(datagram), to);
            if (!dissect({}, "udp contains \"" + text + "\"", "-e frame.number").empty()) {
                return true;
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    std::filesystem::path dir_;
};

TEST_F(QuicCaptureTest, WireIsQuicV1WithOurProtocolAndTheExportedKeysDecryptIt) {
    asio::io_context io;
    auto host_id = identity::create_identity();
    auto viewer_id = identity::create_identity();
    ASSERT_TRUE(host_id && viewer_id);

    const auto host_keys = dir_ / "host.keys";
    const auto viewer_keys = dir_ / "viewer.keys";
    TransportOptions host_options;
    host_options.key_log_file = host_keys;
    TransportOptions viewer_options;
    viewer_options.key_log_file = viewer_keys;

    auto host_socket = open_session_socket(io.get_executor());
    auto viewer_socket = open_session_socket(io.get_executor());
    ASSERT_TRUE(host_socket && viewer_socket);
    const asio::any_io_executor host_strand = asio::make_strand(io);
    const asio::any_io_executor viewer_strand = asio::make_strand(io);
    auto host = create_endpoint(host_strand, std::move(*host_socket), *host_id, host_options);
    auto viewer =
        create_endpoint(viewer_strand, std::move(*viewer_socket), *viewer_id, viewer_options);
    ASSERT_TRUE(host && viewer);
    const auto port = (*host)->local_port();

    // Only this test's port, in case the namespace is shared after all.
    e2e::LineProcess dumpcap(
        {"dumpcap", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", capture().string()},
        {});
    if (!dumpcap.started() || !dumpcap.wait_for_line("Capturing on", 60s)) {
        GTEST_SKIP() << "capturing is not permitted here:\n" << dumpcap.output();
    }
    ASSERT_TRUE(mark("start", port)) << "the capture did not begin";

    std::optional<std::string> received;
    std::optional<bool> sent;
    asio::co_spawn(host_strand, host_side(**host),
                   [&](std::exception_ptr, std::string text) { received = std::move(text); });
    asio::co_spawn(viewer_strand, viewer_side(**viewer, port, (*host_id)->fingerprint),
                   [&](std::exception_ptr, bool ok) { sent = ok; });
    // Both sides close their endpoints at the end, which leaves the run time without work; the
    // bound only turns a hang into a failure.
    io.run_for(120s);
    ASSERT_TRUE(sent.has_value() && received.has_value()) << "the session did not finish";
    EXPECT_TRUE(*sent);
    EXPECT_EQ(*received, kMarker);

    ASSERT_TRUE(mark("end", port)) << "the capture did not reach the end of the session";
    dumpcap.kill(SIGINT);
    ASSERT_TRUE(dumpcap.wait_for_exit(60s).has_value()) << dumpcap.output();

    // Long-header packets carry the version (short ones show none): only version 1 on the wire.
    const auto packets = dissect(host_keys, "quic", "-e quic.version");
    const auto versions = column(packets, 0);
    ASSERT_FALSE(versions.empty()) << "tshark found no QUIC in the capture";
    EXPECT_EQ(std::count(versions.begin(), versions.end(), "0x00000001"),
              static_cast<std::ptrdiff_t>(versions.size()))
        << packets;

    const std::string marker = hex(kMarker);
    for (const auto& keys : {host_keys, viewer_keys}) {
        SCOPED_TRACE(keys.filename().string());
        // The client offers only our protocol (in its Initial packets, readable without keys)
        // and the server chooses it (in its encrypted extensions, a Handshake packet).
        EXPECT_EQ(only_value(dissect(keys, "tls.handshake.type == 1",
                                     "-e tls.handshake.extensions_alpn_str")),
                  "varnik/1");
        EXPECT_EQ(only_value(dissect(keys, "tls.handshake.type == 8",
                                     "-e tls.handshake.extensions_alpn_str")),
                  "varnik/1");
        // Both sides' certificates, and the application data, read with either side's key log.
        const auto certificates = column(
            dissect(keys, "tls.handshake.type == 11", "-e tls.handshake.certificate_length"), 0);
        EXPECT_GE(certificates.size(), 2u);
        const auto data = without(dissect(keys, "quic.stream_data", "-e quic.stream_data"), ':');
        EXPECT_NE(data.find(marker), std::string::npos) << data;
    }
    // Without a key log, nothing past the Initial packets can be read.
    EXPECT_EQ(
        only_value(dissect({}, "tls.handshake.type == 8", "-e tls.handshake.extensions_alpn_str")),
        "");
    const auto sealed = without(dissect({}, "quic.stream_data", "-e quic.stream_data"), ':');
    EXPECT_EQ(sealed.find(marker), std::string::npos);
}

}  // namespace
}  // namespace varnik::net
