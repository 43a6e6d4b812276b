#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace varnik::net {

struct ReceiveResult {
    enum class Status { Datagram, Timeout, Failed };

    Status status = Status::Timeout;
    std::size_t size = 0;   // bytes of the datagram in the buffer when status is Datagram
    std::error_code error;  // the socket's error when status is Failed
};

// Receives one datagram into `buffer` unless `deadline` passes first. The sender's address (as the
// socket reports it, not canonical) goes to `from`. A datagram that had already arrived when the
// deadline fired is still returned, so nothing is lost to the race between the two. Cancelling the
// calling coroutine ends the wait with Failed and operation_aborted.
asio::awaitable<ReceiveResult> receive_until(asio::ip::udp::socket& socket,
                                             std::span<std::uint8_t> buffer,
                                             asio::ip::udp::endpoint& from,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace varnik::net
