#include "core/ffi/ui_poster.hpp"

namespace varnik::app {

void UiPoster::post(std::function<void()> work) {
    // The lock spans the posting: close() cannot return, and the receiver cannot be destroyed,
    // while an event for it is being queued.
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(receiver_, std::move(work), Qt::QueuedConnection);
}

void UiPoster::close() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
}

}  // namespace varnik::app
