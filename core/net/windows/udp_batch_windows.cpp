// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>

#include "net/udp_batch.hpp"

// One datagram per call. Windows 10 and later could send a run of equal datagrams with
// WSASendMsg and a UDP_SEND_MSG_SIZE control message, and Windows 11 coalesce received ones with
// UDP_RECV_MAX_COALESCED_SIZE and a UDP_COALESCED_INFO control message; neither is used yet.
namespace varnik::net {

namespace {

constexpr int kSocketBufferBytes = 4 << 20;
constexpr std::size_t kSlots = 32;
constexpr std::size_t kSlotBytes = 2048;

SOCKET socket_of(NativeSocket socket) {
    return static_cast<SOCKET>(socket);
}

// Errors that concern one peer or one datagram: an ICMP report (where it was not turned off) or a
// datagram larger than the buffer, which is then lost.
bool concerns_one_datagram(int error) {
    return error == WSAECONNRESET || error == WSAENETRESET || error == WSAEMSGSIZE ||
           error == WSAEINTR;
}

}  // namespace

BatchSupport prepare_batch_io(NativeSocket socket) {
    const int size = kSocketBufferBytes;
    (void)::setsockopt(socket_of(socket), SOL_SOCKET, SO_RCVBUF,
                       reinterpret_cast<const char*>(&size), sizeof size);
    (void)::setsockopt(socket_of(socket), SOL_SOCKET, SO_SNDBUF,
                       reinterpret_cast<const char*>(&size), sizeof size);
    return {};
}

SendOutcome send_datagrams(NativeSocket socket, const RawAddress& to,
                           std::span<const std::uint8_t> datagrams, std::size_t segment,
                           BatchSupport&) {
    SendOutcome outcome;
    while (segment > 0 && outcome.sent < datagrams.size()) {
        const std::size_t length = std::min(segment, datagrams.size() - outcome.sent);
        const int sent = ::sendto(
            socket_of(socket), reinterpret_cast<const char*>(datagrams.data() + outcome.sent),
            static_cast<int>(length), 0, reinterpret_cast<const sockaddr*>(to.bytes.data()),
            static_cast<int>(to.size));
        if (sent == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error == WSAEINTR) {
                continue;
            }
            if (error == WSAEWOULDBLOCK) {
                outcome.would_block = true;
            } else {
                outcome.error = std::error_code(error, std::system_category());
            }
            break;
        }
        outcome.sent += length;
    }
    return outcome;
}

struct BatchReceiver::Buffers {
    std::vector<std::uint8_t> data;
    std::vector<RawAddress> names;
};

BatchReceiver::BatchReceiver(const BatchSupport&) : buffers_(std::make_unique<Buffers>()) {
    buffers_->data.resize(kSlots * kSlotBytes);
    buffers_->names.resize(kSlots);
    received_.reserve(kSlots);
}

BatchReceiver::~BatchReceiver() = default;

std::span<const ReceivedDatagram> BatchReceiver::receive(NativeSocket socket,
                                                         std::error_code& error) {
    received_.clear();
    error.clear();
    for (std::size_t i = 0; i < kSlots;) {
        std::uint8_t* slot = buffers_->data.data() + i * kSlotBytes;
        RawAddress& from = buffers_->names[i];
        int name_length = static_cast<int>(sizeof from.bytes);
        const int length = ::recvfrom(socket_of(socket), reinterpret_cast<char*>(slot),
                                      static_cast<int>(kSlotBytes), 0,
                                      reinterpret_cast<sockaddr*>(from.bytes.data()), &name_length);
        if (length == SOCKET_ERROR) {
            const int code = ::WSAGetLastError();
            if (concerns_one_datagram(code)) {
                continue;
            }
            if (code != WSAEWOULDBLOCK && received_.empty()) {
                error = std::error_code(code, std::system_category());
            }
            break;
        }
        from.size = static_cast<std::size_t>(name_length);
        received_.push_back({from, {slot, static_cast<std::size_t>(length)}});
        ++i;
    }
    return received_;
}

}  // namespace varnik::net
