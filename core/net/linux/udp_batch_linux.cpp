#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/udp_batch.hpp"

namespace varnik::net {

namespace {

constexpr int kSocketBufferBytes = 4 << 20;
// One segmented send may carry at most 64 segments, all within one IP datagram's payload.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Messages handed to one sendmmsg.
constexpr std::size_t kMaxSendMessages = 16;
// Receive buffers: a coalesced datagram can be up to 64 KiB; a plain one of ours is at most 1452
// bytes, and a larger one is dropped as if lost.
constexpr std::size_t kCoalescedSlots = 8;
constexpr std::size_t kCoalescedSlotBytes = 65536;
constexpr std::size_t kPlainSlots = 32;
constexpr std::size_t kPlainSlotBytes = 2048;

int fd_of(NativeSocket socket) {
    return static_cast<int>(socket);
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Errors an unconnected socket reports for one peer or one datagram (ICMP messages), not for
// itself; the call is simply made again.
bool concerns_one_datagram(int error) {
    return error == EINTR || error == ECONNREFUSED || error == ECONNRESET ||
           error == EHOSTUNREACH || error == ENETUNREACH || error == EMSGSIZE;
}

// Room for the one control message either direction uses: a segment size.
struct alignas(cmsghdr) Control {
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
};

// One sendmmsg of up to kMaxSendMessages messages, each one datagram or, when `segmented`, a run
// of datagrams the kernel cuts at `segment` bytes. Returns the bytes of the messages sent, or -1
// with errno set for the first message.
ssize_t send_messages(int fd, const RawAddress& to, std::span<const std::uint8_t> data,
                      std::size_t segment, bool segmented) {
    const std::size_t per_message =
        segmented ? segment * std::clamp<std::size_t>(kMaxSegmentedBytes / segment, 1, kMaxSegments)
                  : segment;
    std::array<mmsghdr, kMaxSendMessages> messages{};
    std::array<iovec, kMaxSendMessages> iov{};
    std::array<Control, kMaxSendMessages> controls{};
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < data.size() && count < kMaxSendMessages; ++count) {
        const std::size_t length = std::min(per_message, data.size() - offset);
        iov[count] = {const_cast<std::uint8_t*>(data.data() + offset), length};
        msghdr& header = messages[count].msg_hdr;
        header.msg_name = const_cast<std::uint8_t*>(to.bytes.data());
        header.msg_namelen = static_cast<socklen_t>(to.size);
        header.msg_iov = &iov[count];
        header.msg_iovlen = 1;
        if (length > segment) {
            header.msg_control = controls[count].bytes;
            header.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
            cmsghdr* control = CMSG_FIRSTHDR(&header);
            control->cmsg_level = SOL_UDP;
            control->cmsg_type = UDP_SEGMENT;
            control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(control), &size, sizeof size);
        }
        offset += length;
    }
    const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
    if (sent < 0) {
        return -1;
    }
    ssize_t bytes = 0;
    for (int i = 0; i < sent; ++i) {
        bytes += static_cast<ssize_t>(iov[static_cast<std::size_t>(i)].iov_len);
    }
    return bytes;
}

}  // namespace

BatchSupport prepare_batch_io(NativeSocket socket) {
    const int fd = fd_of(socket);
    const int size = kSocketBufferBytes;
    // Best effort: the kernel caps both at net.core.{r,w}mem_max.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

    BatchSupport support;
    int segment = 0;
    socklen_t length = sizeof segment;
    support.segmented_send = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
    const int on = 1;
    support.coalesced_receive = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    return support;
}

SendOutcome send_datagrams(NativeSocket socket, const RawAddress& to,
                           std::span<const std::uint8_t> datagrams, std::size_t segment,
                           BatchSupport& support) {
    SendOutcome outcome;
    if (segment == 0) {
        return outcome;
    }
    while (outcome.sent < datagrams.size()) {
        const auto rest = datagrams.subspan(outcome.sent);
        const ssize_t sent =
            send_messages(fd_of(socket), to, rest, segment, support.segmented_send);
        if (sent >= 0) {
            outcome.sent += static_cast<std::size_t>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (would_block(error)) {
            outcome.would_block = true;
            break;
        }
        if (support.segmented_send && rest.size() > segment && (error == EIO || error == EINVAL)) {
            // The first message was a segmented one and the kernel refuses those on this route.
            support.segmented_send = false;
            continue;
        }
        outcome.error = std::error_code(error, std::system_category());
        break;
    }
    return outcome;
}

struct BatchReceiver::Buffers {
    std::size_t slot_bytes = 0;
    std::vector<std::uint8_t> data;
    std::vector<mmsghdr> messages;
    std::vector<iovec> iov;
    std::vector<RawAddress> names;
    std::vector<Control> controls;
};

BatchReceiver::BatchReceiver(const BatchSupport& support) : buffers_(std::make_unique<Buffers>()) {
    const std::size_t slots = support.coalesced_receive ? kCoalescedSlots : kPlainSlots;
    buffers_->slot_bytes = support.coalesced_receive ? kCoalescedSlotBytes : kPlainSlotBytes;
    buffers_->data.resize(slots * buffers_->slot_bytes);
    buffers_->messages.resize(slots);
    buffers_->iov.resize(slots);
    buffers_->names.resize(slots);
    buffers_->controls.resize(slots);
    received_.reserve(support.coalesced_receive ? slots * kMaxSegments : slots);
}

BatchReceiver::~BatchReceiver() = default;

std::span<const ReceivedDatagram> BatchReceiver::receive(NativeSocket socket,
                                                         std::error_code& error) {
    received_.clear();
    error.clear();
    Buffers& b = *buffers_;
    const std::size_t slots = b.messages.size();
    for (std::size_t i = 0; i < slots; ++i) {
        b.iov[i] = {b.data.data() + i * b.slot_bytes, b.slot_bytes};
        msghdr& header = b.messages[i].msg_hdr;
        header = {};
        header.msg_name = b.names[i].bytes.data();
        header.msg_namelen = sizeof b.names[i].bytes;
        header.msg_iov = &b.iov[i];
        header.msg_iovlen = 1;
        header.msg_control = b.controls[i].bytes;
        header.msg_controllen = sizeof b.controls[i].bytes;
    }
    int count = -1;
    // A pending ICMP report is returned once and then cleared, so this ends.
    while (count < 0) {
        count = ::recvmmsg(fd_of(socket), b.messages.data(), static_cast<unsigned>(slots),
                           MSG_DONTWAIT, nullptr);
        if (count < 0 && !concerns_one_datagram(errno)) {
            if (!would_block(errno)) {
                error = std::error_code(errno, std::system_category());
            }
            return {};
        }
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        msghdr& header = b.messages[i].msg_hdr;
        if ((header.msg_flags & MSG_TRUNC) != 0) {
            continue;  // larger than the buffer: as if lost on the way
        }
        RawAddress& from = b.names[i];
        from.size = std::min<std::size_t>(header.msg_namelen, sizeof from.bytes);
        const std::size_t length = b.messages[i].msg_len;
        std::size_t segment = length;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                segment = size > 0 ? static_cast<std::size_t>(size) : length;
            }
        }
        const std::uint8_t* slot = b.data.data() + i * b.slot_bytes;
        for (std::size_t offset = 0; offset < length; offset += segment) {
            received_.push_back({from, {slot + offset, std::min(segment, length - offset)}});
        }
    }
    return received_;
}

}  // namespace varnik::net
