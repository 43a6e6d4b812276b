/*
 * Races one UDP receive against a timer set to an absolute deadline and turns the outcome into a
 * datagram, a timeout or a failure. The loser is cancelled and has finished before the result is
 * judged, so its error must be read together with the finishing order.
 */
#include "net/receive_until.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace varnik::net {

asio::awaitable<ReceiveResult> receive_until(asio::ip::udp::socket& socket,
                                             std::span<std::uint8_t> buffer,
                                             asio::ip::udp::endpoint& from,
                                             std::chrono::steady_clock::time_point deadline) {
    namespace ex = asio::experimental;
    asio::steady_timer timer(socket.get_executor(), deadline);
    // Deferred operations in a parallel group rather than awaitable operators: the group's result
    // is a tuple of plain values, and whichever finishes first cancels the other.
    auto group = ex::make_parallel_group(
        socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, ex::deferred),
        timer.async_wait(ex::deferred));
    const auto outcome = co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
    // Operation indexes in order of completion: 0 is the receive, 1 the timer. The other slots are
    // receive error, byte count and timer error.
    const auto& order = std::get<0>(outcome);
    const std::error_code receive_error = std::get<1>(outcome);
    if (!receive_error) {
        co_return ReceiveResult{ReceiveResult::Status::Datagram, std::get<2>(outcome), {}};
    }
    // Cancelling the coroutine aborts both operations, so only a clear timer error proves that the
    // deadline really passed.
    if (order[0] == 1 && receive_error == asio::error::operation_aborted && !std::get<3>(outcome)) {
        co_return ReceiveResult{ReceiveResult::Status::Timeout, 0, {}};
    }
    co_return ReceiveResult{ReceiveResult::Status::Failed, 0, receive_error};
}

}  // namespace varnik::net
