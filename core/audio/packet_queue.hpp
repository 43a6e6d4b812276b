#pragma once

// A queue of audio packets between one producer thread and one consumer that holds at most
// `capacity` packets: a push into a full queue drops the OLDEST packet, so a stalled consumer
// costs bounded memory and, once it catches up, hears the newest sound rather than stale sound.
// Either side may close the queue; a closed queue takes no more packets but still hands out the
// ones it holds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "audio/audio_packet.hpp"

namespace varnik::audio {

class PacketQueue {
  public:
    // `wake`, when given, is called after every push and at close, from the pushing or closing
    // thread and outside the queue's lock; it must not block (a consumer on an event loop rings
    // its doorbell there).
    explicit PacketQueue(std::size_t capacity, std::function<void()> wake = {});

    // False, and nothing queued, once the queue is closed.
    bool push(AudioPacket packet);
    std::optional<AudioPacket> try_pop();
    // Waits at most `timeout` for a packet; nothing on time-out or when the queue is closed and
    // empty.
    std::optional<AudioPacket> pop_for(std::chrono::milliseconds timeout);
    // Waits for a packet; nothing once the queue is closed and empty.
    std::optional<AudioPacket> pop();

    void close();
    bool closed() const;
    // Closed with nothing left to hand out.
    bool finished() const;
    // Packets dropped because the queue was full.
    std::size_t dropped() const;

  private:
    const std::size_t capacity_;
    const std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<AudioPacket> packets_;
    std::size_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace varnik::audio
