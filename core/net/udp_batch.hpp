#pragma once

// Many datagrams per system call on the QUIC endpoint's socket: one send hands the system a run of
// equal-sized packets, one receive takes everything waiting. One implementation per system, kept
// free of Asio so that the Windows one compiles on its own against the Win32 headers.
//
// Linux: UDP segmentation offload (a UDP_SEGMENT control message per sendmsg, several such
// messages per sendmmsg), recvmmsg with UDP generic receive offload (UDP_GRO), 4 MiB buffers.
// Windows: one sendto/recvfrom per datagram and 4 MiB buffers; its counterparts would be
// WSASendMsg with UDP_SEND_MSG_SIZE (send offload) and WSARecvMsg with
// UDP_RECV_MAX_COALESCED_SIZE (receive coalescing).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace varnik::net {

// A socket as the system knows it: a file descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;

// A socket address in the system's own layout (sockaddr_in or sockaddr_in6).
struct RawAddress {
    alignas(8) std::array<std::uint8_t, 32> bytes{};
    std::size_t size = 0;
};

// What the system offers on one socket.
struct BatchSupport {
    bool segmented_send = false;     // one send carries many equal datagrams
    bool coalesced_receive = false;  // one receive may return many datagrams of one sender
};

// For a socket that only the QUIC endpoint reads from now on: larger send and receive buffers
// (best effort: the system may grant less) and coalesced receiving where the system offers it.
BatchSupport prepare_batch_io(NativeSocket socket);

struct SendOutcome {
    std::size_t sent = 0;      // bytes of whole datagrams the system took
    bool would_block = false;  // the rest can go once the socket is writable
    std::error_code error;     // the system refused the rest for another reason
};

// Sends `datagrams`, consecutive datagrams of `segment` bytes each (the last may be shorter), to
// `to` in as few calls as the system allows, and stops at the first datagram it cannot send. When
// the system refuses segmented sending as such (no checksum offload on the route, an older
// kernel), `support.segmented_send` is cleared and the datagrams go one by one.
SendOutcome send_datagrams(NativeSocket socket, const RawAddress& to,
                           std::span<const std::uint8_t> datagrams, std::size_t segment,
                           BatchSupport& support);

struct ReceivedDatagram {
    RawAddress from;
    std::span<const std::uint8_t> data;
};

// Reads what is waiting on a socket, many datagrams per call, never waiting. Owns its buffers:
// with coalesced receiving a few of 64 KiB, otherwise more of a size above any packet of ours.
class BatchReceiver {
  public:
    explicit BatchReceiver(const BatchSupport& support);
    ~BatchReceiver();
    BatchReceiver(const BatchReceiver&) = delete;
    BatchReceiver& operator=(const BatchReceiver&) = delete;

    // The datagrams waiting, split apart where the system coalesced them, valid until the next
    // call; none when nothing is waiting. Datagrams larger than a buffer and errors that concern
    // one datagram or one peer (ICMP reports) are skipped; `error` is set only for a failure of
    // the socket itself.
    std::span<const ReceivedDatagram> receive(NativeSocket socket, std::error_code& error);

  private:
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
    std::vector<ReceivedDatagram> received_;
};

}  // namespace varnik::net
