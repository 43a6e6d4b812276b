#pragma once
// Carries one session's events from the core's worker threads to the UI thread. However fast the
// events come, the UI thread is never handed more than one call to run at a time for them: the
// events wait here and each call delivers a batch (as many as fit in a few milliseconds of the UI
// thread's time), then lets the UI's event loop turn (paint, input) before the next. What waits stays small: a transfer's progress is kept only as its
// newest value, a whole screen picture replaces one still waiting, and of the chat only the
// lines the screens would keep anyway (the newest maxChatMessages) wait. Everything else keeps
// its place and order; the core limits how fast a peer can cause such events.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ffi/ui_poster.hpp"
#include "features/connection/domain/session_event.hpp"

namespace varnik::app {

class SessionEventQueue : public std::enable_shared_from_this<SessionEventQueue> {
  public:
    // Called on the UI thread with each event, in order.
    using Deliver = std::function<void(const SessionEvent&)>;

    // Events delivered per call on the UI thread: at most this many, and no more once this much
    // time has gone into delivering them.
    static constexpr std::size_t batchSize = 64;
    static constexpr std::chrono::milliseconds batchTime{8};

    SessionEventQueue(std::shared_ptr<UiPoster> poster, Deliver deliver)
        : poster_(std::move(poster)), deliver_(std::move(deliver)) {}

    // Any thread. Must be owned by a shared_ptr.
    void push(SessionEvent event);

    // Any thread: how many events wait.
    std::size_t size() const;

  private:
    // Folds `event` into one that waits already; false when it has to wait on its own.
    bool merge(SessionEvent& event);
    // UI thread: delivers the next batch.
    void drain();
    // The next event to deliver, unless `last` or none waits: then nothing, and the next drain
    // is posted if events wait.
    std::optional<SessionEvent> take(bool last);

    struct Waiting {
        std::uint64_t seq = 0;  // rises with each event that waits on its own
        SessionEvent event;
    };
    // The waiting event numbered `seq`, if it still waits.
    SessionEvent* find(std::uint64_t seq);

    std::shared_ptr<UiPoster> poster_;
    Deliver deliver_;
    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_.
    std::deque<Waiting> waiting_;  // in seq order
    std::uint64_t nextSeq_ = 0;
    std::size_t texts_ = 0;  // TextReceived in waiting_
    // Per transfer, the waiting progress that is the last word on it so far; and the waiting
    // picture that no tile or stop follows.
    std::map<std::uint32_t, std::uint64_t> lastProgress_;
    std::optional<std::uint64_t> lastImage_;
    bool posted_ = false;  // a drain is on its way to the UI thread
};

}  // namespace varnik::app
