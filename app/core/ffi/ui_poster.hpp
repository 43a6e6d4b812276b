#pragma once
// Hands work from the core library's worker threads to the UI thread.

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace varnik::app {

// Posts work as queued calls on one receiver that lives on the UI thread. Queued calls on one
// receiver run in the order they were posted, whichever threads posted them, so the updates and
// completions of the core keep their order. Shared with every callback context handed to the
// core; after close() (the receiver is going away) posted work is dropped.
class UiPoster {
  public:
    explicit UiPoster(QObject* receiver) : receiver_(receiver) {}

    // Any thread. `work` runs later on the receiver's thread, or never after close().
    void post(std::function<void()> work);

    // UI thread, before the receiver is destroyed.
    void close();

  private:
    std::mutex mutex_;
    QObject* receiver_;  // guarded by mutex_; null once closed
};

// The UI-thread end of the posting: owns the receiver and closes the poster before it goes.
class UiThreadQueue {
  public:
    UiThreadQueue() : poster_(std::make_shared<UiPoster>(&receiver_)) {}
    ~UiThreadQueue() { poster_->close(); }
    UiThreadQueue(const UiThreadQueue&) = delete;
    UiThreadQueue& operator=(const UiThreadQueue&) = delete;

    const std::shared_ptr<UiPoster>& poster() const { return poster_; }

  private:
    QObject receiver_;
    std::shared_ptr<UiPoster> poster_;
};

}  // namespace varnik::app
