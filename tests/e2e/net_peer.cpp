// One side of the network end-to-end tests, run inside a host namespace of the test bed:
//   net_peer stun <server>...        prints "mapped A:P" per STUN answer and "nat <class>"
//   net_peer gather <server>...      prints "local <port>", "candidate <kind> A:P" and "nat
//   <class>" net_peer punch <host|viewer> <port> <session hex> <key hex> <limit ms> <target>...
//                                    prints "peer A:P" or "error <text>"
// The exit status is 0 on success.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "net/candidates.hpp"
#include "net/punch.hpp"
#include "net/stun.hpp"
#include "net/udp_socket.hpp"

namespace {

using asio::ip::udp;
using namespace varnik;

// An IPv6 address gets no brackets: ::1 with port 5000 becomes "::1:5000". parse_endpoint cuts at
// the last colon, so it reads this form back.
std::string text_of(const udp::endpoint& address) {
    return address.address().to_string() + ":" + std::to_string(address.port());
}

std::string_view kind_text(net::CandidateKind kind) {
    switch (kind) {
        case net::CandidateKind::Host:
            return "host";
        case net::CandidateKind::Upnp:
            return "upnp";
        case net::CandidateKind::Reflexive:
            return "reflexive";
        // Reserved leaves the switch and shares the final return with values outside the
        // enumerators. With no default label, compilers can warn when a new kind is left out.
        case net::CandidateKind::Reserved:
            break;
    }
    return "reserved";
}

// Takes exactly 2 * N hex digits of either case without a 0x prefix, and gives nothing for other
// input. With N = 16 the text must be 32 characters long.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (text.size() != 2 * N) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < N; ++i) {
        const auto* first = text.data() + 2 * i;
        // from_chars stops at the first character that is not a hex digit, so the end pointer
        // shows whether both were used: "7g" stops after one and is refused. Two digits reach at
        // most ff, which fits the byte.
        if (std::from_chars(first, first + 2, out[i], 16).ptr != first + 2) {
            return std::nullopt;
        }
    }
    return out;
}

// Splits at the last colon, since an IPv6 address has colons of its own. Gives nothing when the
// colon is absent, the address does not parse or no port number follows the colon.
std::optional<udp::endpoint> parse_endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(text.substr(0, colon)), ec);
    unsigned port = 0;
    const auto port_text = text.substr(colon + 1);
    if (ec || std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec !=
                  std::errc{}) {
        return std::nullopt;
    }
    return udp::endpoint(address, static_cast<std::uint16_t>(port));
}

// Prints the NAT class even when no server answered, but then returns 1, so the exit status tells
// whether there was at least one mapping.
int run_stun(asio::io_context& io, const std::vector<std::string>& servers) {
    auto socket = net::open_session_socket(io.get_executor());
    if (!socket) {
        std::cout << "error " << socket.error().message() << "\n";
        return 1;
    }
    std::vector<net::StunResult> results;
    // The coroutine uses this function's locals by reference, which holds because io.run() below
    // returns only once it has finished. An exception in it is dropped by the completion handler
    // and leaves `results` empty.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto answers = co_await net::query_stun_servers(*socket, servers);
            results = std::move(answers);
        },
        [](std::exception_ptr) {});
    io.run();
    for (const auto& result : results) {
        std::cout << "mapped " << text_of(result.mapped) << "\n";
    }
    std::cout << "nat " << net::to_text(net::classify_nat(results)) << "\n";
    return results.empty() ? 1 : 0;
}

int run_gather(asio::io_context& io, const std::vector<std::string>& servers) {
    const net::GatherOptions options{servers, false, false};
    // Two layers of failure: the outer optional stays empty if the coroutine threw before storing
    // anything, while the inner expected carries the error that gathering itself reported.
    std::optional<std::expected<net::GatherResult, net::GatherError>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto gathered = co_await net::gather_candidates(options);
            result.emplace(std::move(gathered));
        },
        [](std::exception_ptr) {});
    io.run();
    // The empty optional must be tested first, as *result may be read only when it holds a value.
    if (!result || !*result) {
        std::cout << "error " << (result ? result->error().text() : "gathering did not end")
                  << "\n";
        return 1;
    }
    std::cout << "local " << net::local_port((*result)->socket) << "\n";
    for (const auto& candidate : (*result)->candidates) {
        std::cout << "candidate " << kind_text(candidate.kind) << " " << text_of(candidate.address)
                  << "\n";
    }
    std::cout << "nat " << net::to_text((*result)->nat_type) << "\n";
    return 0;
}

// Needs five fixed arguments and at least one target, hence six. Returns 2 for arguments it
// refuses and 1 when the socket or the punching fails.
int run_punch(asio::io_context& io, const std::vector<std::string>& args) {
    if (args.size() < 6) {
        return 2;
    }
    const auto role = args[0] == "host" ? net::PunchRole::Host : net::PunchRole::Viewer;
    const auto port = static_cast<std::uint16_t>(std::stoul(args[1]));
    const auto session_id = from_hex<16>(args[2]);
    const auto punch_key = from_hex<16>(args[3]);
    const auto limit = std::chrono::milliseconds(std::stoul(args[4]));
    std::vector<udp::endpoint> targets;
    // One unreadable target refuses the whole call instead of being left out.
    for (std::size_t i = 5; i < args.size(); ++i) {
        const auto target = parse_endpoint(args[i]);
        if (!target) {
            return 2;
        }
        targets.push_back(*target);
    }
    // Checked before the socket is opened, and needed because the coroutine dereferences both
    // values without a test.
    if (!session_id || !punch_key) {
        return 2;
    }
    auto socket = net::open_session_socket(io.get_executor(), port);
    if (!socket) {
        std::cout << "error " << socket.error().message() << "\n";
        return 1;
    }
    // Must outlive the punch, which gets it by reference; it stays in scope until after io.run().
    const net::PunchTargets cell(targets);
    std::optional<std::expected<udp::endpoint, net::NetError>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto outcome = co_await net::punch(*socket, cell, *session_id, *punch_key, role, limit);
            result.emplace(std::move(outcome));
        },
        [](std::exception_ptr) {});
    io.run();
    if (!result || !*result) {
        std::cout << "error " << (result ? result->error().text() : "punching did not end") << "\n";
        return 1;
    }
    // The first star opens the optional, the second the expected inside it.
    std::cout << "peer " << text_of(**result) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string mode = argv[1];
    // With a mode and nothing else, both pointers are equal and the list is empty.
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Declared here so that it outlives the sockets the run functions open on its executor.
    asio::io_context io;
    if (mode == "stun") {
        return run_stun(io, args);
    }
    if (mode == "gather") {
        return run_gather(io, args);
    }
    if (mode == "punch") {
        return run_punch(io, args);
    }
    // An unknown mode ends like a missing one, with status 2 and no output.
    return 2;
}
