#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace varnik::net {

// A single-value broadcast cell: writers replace the whole value, readers take the newest value
// as an immutable snapshot that stays valid while they use it. The lock is held only to swap or
// copy the pointer, never while a reader works with its snapshot, so writers and readers may be
// on different threads.
template <typename T>
class BroadcastCell {
  public:
    using Snapshot = std::shared_ptr<const T>;

    explicit BroadcastCell(T initial = {})
        : value_(std::make_shared<const T>(std::move(initial))) {}

    BroadcastCell(const BroadcastCell&) = delete;
    BroadcastCell& operator=(const BroadcastCell&) = delete;

    void set(T value) {
        auto next = std::make_shared<const T>(std::move(value));
        std::lock_guard lock(mutex_);
        value_.swap(next);
        // The old value is released outside the lock, when `next` goes out of scope.
    }

    Snapshot get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    Snapshot value_;
};

}  // namespace varnik::net
