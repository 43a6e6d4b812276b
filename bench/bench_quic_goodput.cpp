// Goodput of one stream over loopback between two processes: our QUIC transport (the host sends a
// screen stream to the viewer) against GnuTLS TLS 1.3 over TCP with the same cipher suite.
// The benchmark process is the sender; it starts itself again as the receiver
// ("--receive-quic PORT FINGERPRINT" or "--receive-tls PORT"), which reads everything and then
// prints "received N". The time runs from the first byte written to that line.
//
// VARNIK_BENCH_BYTES overrides the amount (default 1 GiB).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "identity/identity.hpp"
#include "net/quic_endpoint.hpp"
#include "net/udp_socket.hpp"

namespace {

using namespace varnik;
using Clock = std::chrono::steady_clock;

// Size of the sender's buffer and the upper limit of one write, 1 MiB, in both benchmarks.
constexpr std::size_t kChunk = 1 << 20;
// The kind byte of the bulk stream; any kind the receiver takes would do.
constexpr std::uint8_t kBulkKind = 1;
// Takes away every version, cipher and group and adds back one of each, so a handshake either
// settles on TLS 1.3 with AES-256-GCM and X25519 or fails. Both ends get this string through
// tls_setup.
constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:-GROUP-ALL:+GROUP-X25519";

// Read as a decimal number. Only the sending side asks for it: the receiver counts until the
// stream ends, and the sender compares that count with this amount.
std::size_t total_bytes() {
    if (const char* text = std::getenv("VARNIK_BENCH_BYTES")) {
        return std::strtoull(text, nullptr, 10);
    }
    return std::size_t{1} << 30;
}

// Two digits for each byte with a leading zero, so 0x0a becomes "0a"; from_hex depends on that
// fixed width. The third place in digits holds the terminating null.
std::string hex(const identity::Fingerprint& fp) {
    std::string out;
    char digits[3];
    for (auto b : fp) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

// Undoes hex(): characters 2i and 2i+1 make byte i, so "0aff" gives 0x0a and then 0xff. Bytes for
// which the text has no full pair stay zero.
identity::Fingerprint from_hex(const std::string& text) {
    identity::Fingerprint fp{};
    for (std::size_t i = 0; i < fp.size() && 2 * i + 1 < text.size(); ++i) {
        fp[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    return fp;
}

// Peak resident memory of this process in KiB. (getrusage would count the spawning process's
// peak too: Linux carries the high-water mark across exec.)
long own_peak_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    // Stays 0 when the status file cannot be opened or has no VmHWM line.
    long kib = 0;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib;
}

// CPU time (user and system, all threads) this process has used so far.
double cpu_seconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Joins whole seconds and microseconds: 2 s and 500000 µs give 2.5.
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The receiver's last line, in the very format that Receiver::finish() scans, so the two must
// change together. The flush pushes it out at once, as standard output is a pipe here and would be
// buffered.
void print_peak() {
    std::printf("peak_kib %ld cpu_s %.3f\n", own_peak_kib(), cpu_seconds());
    std::fflush(stdout);
}

// The receiver process: started with posix_spawn, its standard output read through a pipe.
class Receiver {
  public:
    // Starts this same executable with `args` as its arguments. If the pipe cannot be made, pid_
    // stays -1 and out_ null; line() then gives an empty string and finish() a status of -1, which
    // callers treat as a failed transfer.
    explicit Receiver(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child: the pipe's write end becomes its standard output and the
        // read end is closed. The parent closes its own write end after the spawn, since otherwise
        // fgets would never see the end of the output when the child exits.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        // The argv entries only point into `self` and `args`, so both must live until posix_spawn
        // has returned.
        std::vector<char*> argv{const_cast<char*>(self.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
    }
    // Covers early returns in the benchmarks: the pipe is closed and the child waited for. After
    // an explicit finish() it does nothing more.
    ~Receiver() { finish(); }

    // Blocks until the child has written a whole line, and returns it with its newline, which is
    // why callers compare against text ending in "\n". An empty string means the output ended or
    // the child never started.
    std::string line() {
        char buffer[256] = {};
        return out_ != nullptr && std::fgets(buffer, sizeof buffer, out_) != nullptr
                   ? std::string(buffer)
                   : std::string();
    }

    struct Result {
        // The raw value from waitpid, where 0 means a normal exit with code 0. It remains -1 if no
        // child was started.
        int status = -1;
        long peak_kib = 0;
        double cpu_s = 0;
    };

    // Exit status, peak resident memory and CPU time of the receiver, from its last line.
    Result finish() {
        // Callers must have read the "received" line already, because the next line is taken as
        // the peak line. If that one is missing, memory and CPU time stay 0.
        if (out_ != nullptr) {
            std::sscanf(line().c_str(), "peak_kib %ld cpu_s %lf", &result_.peak_kib,
                        &result_.cpu_s);
            std::fclose(out_);
            out_ = nullptr;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            // Marks the child as reaped, so a second call returns the stored result instead of
            // waiting again.
            pid_ = -1;
            result_.status = status;
        }
        return result_;
    }

  private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
    Result result_;
};

// Sender CPU is measured over the whole iteration (setup and closing included); the receiver
// reports its whole run. Both are small beside the transfer of a gibibyte.
void report(benchmark::State& state, std::size_t bytes, Clock::duration elapsed,
            const Receiver::Result& receiver, double sender_cpu_s) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // For example, 1 GiB in 2 s gives 512 MiB/s.
    state.counters["MiB/s"] = static_cast<double>(bytes) / seconds / (1 << 20);
    const double gib = static_cast<double>(bytes) / (1 << 30);
    state.counters["receiver_peak_MiB"] = static_cast<double>(receiver.peak_kib) / 1024;
    // The high-water mark of the whole process, which never falls: a benchmark that runs second
    // also reports the peak of the first.
    state.counters["sender_peak_MiB"] = static_cast<double>(own_peak_kib()) / 1024;
    // Scaled to a gibibyte so that runs of different sizes can be compared: 0.5 s for 256 MiB is
    // shown as 2 s.
    state.counters["sender_cpu_s_per_GiB"] = sender_cpu_s / gib;
    state.counters["receiver_cpu_s_per_GiB"] = receiver.cpu_s / gib;
    if (receiver.status != 0) {
        state.SkipWithError("the receiver failed");
    }
}

// ---- QUIC ----

asio::awaitable<Clock::time_point> quic_send(net::QuicEndpoint& endpoint, std::size_t total) {
    auto conn = co_await endpoint.accept_connection();
    if (!conn) {
        // A default time point stands for failure throughout this coroutine; BM_QuicGoodput checks
        // for it.
        co_return Clock::time_point{};
    }
    // The receiver opens a bidirectional stream once it takes the bulk stream's kind; a bulk
    // stream that arrived before would be refused.
    auto ready = co_await conn->accept_bidi();
    std::uint8_t signal = 0;
    if (!ready || !co_await ready->recv.read_exact(std::span(&signal, 1))) {
        co_return Clock::time_point{};
    }
    // Taken after the connection is up and the receiver has signalled, so connection setup is not
    // part of the measured time.
    const auto start = Clock::now();
    auto stream = co_await conn->open_typed_stream(kBulkKind, {});
    const Bytes chunk(kChunk, 0xa5);
    // `sent` may overshoot while the last write is cut to fit: 2.5 MiB goes out as 1, 1 and 0.5
    // MiB, and `sent` ends at 3 MiB.
    for (std::size_t sent = 0; stream && sent < total; sent += kChunk) {
        if (!co_await stream->write_all(ByteView(chunk).first(std::min(kChunk, total - sent)))) {
            co_return Clock::time_point{};
        }
    }
    (void)co_await stream->finish();
    co_return start;
}

asio::awaitable<void> quic_close(net::QuicEndpoint& endpoint) {
    (void)co_await net::close_endpoint(endpoint);
}

void BM_QuicGoodput(benchmark::State& state) {
    const auto total = total_bytes();
    auto id = identity::create_identity();
    for (auto _ : state) {
        const double cpu_before = cpu_seconds();
        asio::io_context io;
        auto strand = asio::make_strand(io);
        // Keeps io.run() going in the time between the end of quic_send and the start of
        // quic_close, when nothing else may be pending.
        auto work = asio::make_work_guard(io);
        auto socket = net::open_session_socket(io.get_executor());
        auto endpoint = net::create_endpoint(strand, std::move(*socket), *id);
        if (!endpoint) {
            state.SkipWithError("no endpoint");
            return;
        }
        // Carries the start time from the runner thread to this one. If the coroutine throws, the
        // handler receives a default time point, which counts as failure.
        std::promise<Clock::time_point> started;
        asio::co_spawn(strand, quic_send(**endpoint, total),
                       [&](std::exception_ptr, Clock::time_point t) { started.set_value(t); });
        std::thread runner([&] { io.run(); });

        Receiver receiver(
            {"--receive-quic", std::to_string((*endpoint)->local_port()), hex((*id)->fingerprint)});
        const auto done_line = receiver.line();
        // Taken as soon as the receiver's line arrives, before the waits for the coroutine and for
        // the child's exit.
        const auto end = Clock::now();
        const auto start = started.get_future().get();
        const auto result = receiver.finish();

        std::promise<void> closed;
        // The endpoint is destroyed in the completion handler, on its strand while the io_context
        // still runs. Only then is the promise set, after which the guard is released and the
        // thread joined.
        asio::co_spawn(strand, quic_close(**endpoint), [&](std::exception_ptr) {
            endpoint->reset();
            closed.set_value();
        });
        closed.get_future().wait();
        work.reset();
        runner.join();
        if (done_line != "received " + std::to_string(total) + "\n" ||
            start == Clock::time_point{}) {
            state.SkipWithError(("transfer failed: " + done_line).c_str());
            return;
        }
        report(state, total, end - start, result, cpu_seconds() - cpu_before);
    }
}

asio::awaitable<std::size_t> quic_receive(net::QuicEndpoint& endpoint, asio::ip::udp::endpoint host,
                                          identity::Fingerprint fingerprint) {
    std::size_t received = 0;
    auto conn = co_await endpoint.connect(host, fingerprint);
    if (!conn) {
        co_return 0;
    }
    // Must come before the signal below, as the sender opens the bulk stream once it has that
    // byte.
    conn->take_stream_kind(kBulkKind);
    // Tells the sender that the bulk stream will be taken now.
    auto ready = co_await conn->open_bidi();
    const std::uint8_t signal = 1;
    if (!ready || !co_await ready->send.write_all(ByteView(&signal, 1))) {
        co_return 0;
    }
    auto incoming = co_await conn->accept_uni();
    std::optional<net::RecvStream> stream;
    if (incoming) {
        stream = std::move(incoming->stream);
    }
    Bytes buffer(256 * 1024);
    while (stream) {
        auto n = co_await stream->read_some(buffer);
        // An error ends the loop just like the end of the stream. A transfer cut short shows up as
        // a smaller count, which the sender rejects.
        if (!n || *n == 0) {
            break;
        }
        received += *n;
    }
    // Reported before closing, so the sender's clock does not include our closing period.
    std::printf("received %zu\n", received);
    std::fflush(stdout);
    (void)co_await net::close_endpoint(endpoint);
    co_return received;
}

int receive_quic(std::uint16_t port, const std::string& fingerprint) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto id = identity::create_identity();
    auto socket = net::open_session_socket(io.get_executor());
    auto endpoint = net::create_endpoint(strand, std::move(*socket), *id);
    if (!endpoint) {
        return 1;
    }
    std::size_t received = 0;
    asio::co_spawn(strand,
                   quic_receive(**endpoint, {asio::ip::make_address("127.0.0.1"), port},
                                from_hex(fingerprint)),
                   [&](std::exception_ptr, std::size_t n) {
                       received = n;
                       // There is no work guard here: run() returns once the coroutine is done and
                       // the endpoint's remaining work has gone.
                       endpoint->reset();
                   });
    io.run();
    print_peak();
    return received > 0 ? 0 : 1;
}

// ---- TLS over TCP ----

struct TlsSession {
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    // The session goes first because it refers to the credentials. Either may still be null if
    // tls_setup stopped early.
    ~TlsSession() {
        if (session != nullptr) {
            gnutls_deinit(session);
        }
        if (credentials != nullptr) {
            gnutls_certificate_free_credentials(credentials);
        }
    }
};

// Serves both ends: the server passes its identity for the certificate, the client passes null. On
// failure, whatever was allocated is left to the destructor of `tls`.
bool tls_setup(TlsSession& tls, bool server, int fd, const identity::DeviceIdentity* id) {
    if (gnutls_certificate_allocate_credentials(&tls.credentials) < 0 ||
        gnutls_init(&tls.session, server ? GNUTLS_SERVER : GNUTLS_CLIENT) < 0 ||
        gnutls_priority_set_direct(tls.session, kTlsPriority, nullptr) < 0) {
        return false;
    }
    if (id != nullptr) {
        const Bytes key = identity::private_key_der_v1(*id);
        gnutls_datum_t cert{const_cast<unsigned char*>(id->cert_der.data()),
                            static_cast<unsigned>(id->cert_der.size())};
        gnutls_datum_t key_datum{const_cast<unsigned char*>(key.data()),
                                 static_cast<unsigned>(key.size())};
        if (gnutls_certificate_set_x509_key_mem2(tls.credentials, &cert, &key_datum,
                                                 GNUTLS_X509_FMT_DER, nullptr, 0) < 0) {
            return false;
        }
    }
    gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.credentials);
    gnutls_transport_set_int(tls.session, fd);
    int rv;
    // Errors that are not fatal, such as an interrupted call, only mean that the handshake has to
    // be called again.
    do {
        rv = gnutls_handshake(tls.session);
    } while (rv < 0 && !gnutls_error_is_fatal(rv));
    return rv == 0;
}

void BM_TlsTcpGoodput(benchmark::State& state) {
    const auto total = total_bytes();
    auto id = identity::create_identity();
    for (auto _ : state) {
        const double cpu_before = cpu_seconds();
        asio::io_context io;
        // Port 0 lets the system choose a free one. The acceptor already listens before the
        // receiver is started, so its connect cannot come too early.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        // Declared before the socket and the session, so on an early return the connection is
        // closed before the destructor waits for the child.
        Receiver receiver({"--receive-tls", std::to_string(acceptor.local_endpoint().port())});
        auto socket = acceptor.accept();
        TlsSession tls;
        if (!tls_setup(tls, true, socket.native_handle(), id->get())) {
            state.SkipWithError("TLS handshake failed");
            return;
        }
        const Bytes chunk(kChunk, 0xa5);
        const auto start = Clock::now();
        for (std::size_t sent = 0; sent < total;) {
            // One call sends at most one TLS record, 16 KiB at the most, so `n` is usually far
            // below the amount asked for. Starting again from the front of the chunk is fine
            // because all its bytes are equal.
            const auto n =
                gnutls_record_send(tls.session, chunk.data(), std::min(kChunk, total - sent));
            if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n))) {
                state.SkipWithError("send failed");
                return;
            }
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        // Announces the end of the data without waiting for an answer; the receiver's next read
        // then returns 0 and it prints its count.
        gnutls_bye(tls.session, GNUTLS_SHUT_WR);
        const auto done_line = receiver.line();
        const auto end = Clock::now();
        const auto result = receiver.finish();
        if (done_line != "received " + std::to_string(total) + "\n") {
            state.SkipWithError(("transfer failed: " + done_line).c_str());
            return;
        }
        report(state, total, end - start, result, cpu_seconds() - cpu_before);
    }
}

int receive_tls(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    TlsSession tls;
    if (!tls_setup(tls, false, socket.native_handle(), nullptr)) {
        return 1;
    }
    std::vector<char> buffer(256 * 1024);
    std::size_t received = 0;
    for (;;) {
        const auto n = gnutls_record_recv(tls.session, buffer.data(), buffer.size());
        if (n > 0) {
            received += static_cast<std::size_t>(n);
        } else if (n == 0 || gnutls_error_is_fatal(static_cast<int>(n))) {
            break;
        }
    }
    std::printf("received %zu\n", received);
    std::fflush(stdout);
    print_peak();
    return 0;
}

}  // namespace

// One transfer for each benchmark, timed by the value that report() sets rather than by the
// library's own clock.
BENCHMARK(BM_QuicGoodput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsTcpGoodput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The receiver modes are handled before the benchmark library sees the arguments. The count
    // includes the program name: flag, port and fingerprint make four.
    if (argc == 4 && std::strcmp(argv[1], "--receive-quic") == 0) {
        return receive_quic(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--receive-tls") == 0) {
        return receive_tls(static_cast<std::uint16_t>(std::atoi(argv[2])));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
