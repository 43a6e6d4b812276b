/*
 * Hands audio packets from one thread to another through a mutex-guarded deque and a condition
 * variable. Pushing and closing change the state under the lock, then release it before they
 * notify waiters and call the wake function. The three ways of popping differ only in how long
 * they wait, and they look at the packets rather than the closed flag, so a closed queue is
 * drained first.
 */
#include "audio/packet_queue.hpp"

#include <utility>

namespace varnik::audio {

// A capacity of 0 becomes 1; otherwise the first push would find the empty queue full and pop from
// nothing.
PacketQueue::PacketQueue(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity == 0 ? 1 : capacity), wake_(std::move(wake)) {}

bool PacketQueue::push(AudioPacket packet) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        // With capacity 3 holding A, B, C, pushing D drops A, leaves B, C, D and adds one to the
        // count; the push still returns true.
        if (packets_.size() == capacity_) {
            packets_.pop_front();
            ++dropped_;
        }
        packets_.push_back(std::move(packet));
    }
    ready_.notify_one();
    if (wake_) {
        wake_();
    }
    return true;
}

std::optional<AudioPacket> PacketQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) {
        return std::nullopt;
    }
    AudioPacket packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
}

std::optional<AudioPacket> PacketQueue::pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return closed_ || !packets_.empty(); });
    if (packets_.empty()) {
        return std::nullopt;
    }
    AudioPacket packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
}

std::optional<AudioPacket> PacketQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !packets_.empty(); });
    if (packets_.empty()) {
        return std::nullopt;
    }
    AudioPacket packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
}

void PacketQueue::close() {
    {
        std::lock_guard lock(mutex_);
        // A repeated close ends here, so waiters and the wake function are told only once.
        if (closed_) {
            return;
        }
        closed_ = true;
    }
    ready_.notify_all();
    if (wake_) {
        wake_();
    }
}

bool PacketQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool PacketQueue::finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && packets_.empty();
}

std::size_t PacketQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace varnik::audio
