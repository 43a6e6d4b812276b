/*
 * Buffers session events between the threads that push them and the one UI thread that delivers
 * them. push() folds an event into a waiting one where it can, else appends it and posts a drain
 * if none is on its way; drain() takes events one by one until the batch is used up. The mutex
 * guards all the bookkeeping, and posted_ keeps a single drain pending or running whenever events
 * wait.
 */
#include "features/connection/data/session_event_queue.hpp"

#include <algorithm>

#include "features/connection/domain/session_state.hpp"

namespace varnik::app {

namespace {

// The transfer an event is about, if it is about one.
std::optional<std::uint32_t> transferOf(const SessionEvent& event) {
    return std::visit(
        [](const auto& e) -> std::optional<std::uint32_t> {
            // Picks out the transfer events by their `id` member, so a new event type with an `id`
            // would be counted as one too.
            if constexpr (requires { e.id; }) {
                return e.id;
            } else {
                return std::nullopt;
            }
        },
        event);
}

}  // namespace

// Removing events leaves gaps in the numbers but keeps them rising, so a binary search works. A
// number already delivered gives null.
SessionEvent* SessionEventQueue::find(std::uint64_t seq) {
    const auto found = std::lower_bound(
        waiting_.begin(), waiting_.end(), seq,
        [](const Waiting& waiting, std::uint64_t wanted) { return waiting.seq < wanted; });
    return found != waiting_.end() && found->seq == seq ? &found->event : nullptr;
}

bool SessionEventQueue::merge(SessionEvent& event) {
    if (auto* progress = std::get_if<FileTransferProgress>(&event)) {
        if (auto last = lastProgress_.find(progress->id); last != lastProgress_.end()) {
            if (auto* waiting = find(last->second)) {
                // Only the count changes and the event keeps its place: with 100 waiting and 250
                // arriving, one event with 250 is delivered.
                std::get<FileTransferProgress>(*waiting).done = progress->done;
                return true;
            }
        }
        return false;
    }
    if (std::holds_alternative<ScreenImage>(event) && lastImage_) {
        if (auto* waiting = find(*lastImage_)) {
            *waiting = std::move(event);
            return true;
        }
    }
    return false;
}

void SessionEventQueue::push(SessionEvent event) {
    std::lock_guard lock(mutex_);
    // A merge needs an event that still waits, and then a drain is already due, so nothing is
    // posted.
    if (merge(event)) {
        return;
    }
    const std::uint64_t seq = nextSeq_++;
    if (const auto transfer = transferOf(event)) {
        if (std::holds_alternative<FileTransferProgress>(event)) {
            lastProgress_[*transfer] = seq;
        } else {
            // Later progress must not be folded into a place ahead of this event.
            lastProgress_.erase(*transfer);
        }
    }
    if (std::holds_alternative<ScreenImage>(event)) {
        lastImage_ = seq;
    } else if (std::holds_alternative<ScreenFrame>(event) ||
               std::holds_alternative<ScreenStopped>(event)) {
        // A newer picture put in the old one's place would come before this tile or stop, which
        // would then wrongly apply on top of it.
        lastImage_.reset();
    }
    if (std::holds_alternative<TextReceived>(event)) {
        if (texts_ >= std::size_t(maxChatMessages)) {
            // The chat would let its oldest line go as soon as this one came; it goes now.
            waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) {
                return std::holds_alternative<TextReceived>(w.event);
            }));
        } else {
            ++texts_;
        }
    }
    waiting_.push_back({seq, std::move(event)});
    if (!posted_) {
        posted_ = true;
        poster_->post([self = shared_from_this()] { self->drain(); });
    }
}

std::size_t SessionEventQueue::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::optional<SessionEvent> SessionEventQueue::take(bool last) {
    std::lock_guard lock(mutex_);
    std::optional<SessionEvent> next;
    if (!waiting_.empty() && !last) {
        if (std::holds_alternative<TextReceived>(waiting_.front().event)) {
            --texts_;
        }
        next = std::move(waiting_.front().event);
        waiting_.pop_front();
    }
    // With nothing waiting, the remembered numbers point at no event and can go.
    if (waiting_.empty()) {
        lastProgress_.clear();
        lastImage_.reset();
    }
    if (!next) {
        // The rest goes in a later call, after whatever else the UI thread has to do.
        posted_ = !waiting_.empty();
        if (posted_) {
            poster_->post([self = shared_from_this()] { self->drain(); });
        }
    }
    return next;
}

void SessionEventQueue::drain() {
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t delivered = 0;; ++delivered) {
        const bool last = delivered == batchSize ||
                          std::chrono::steady_clock::now() - started >= batchTime;
        auto event = take(last);
        if (!event) {
            return;
        }
        // Runs without the lock, so worker threads can push meanwhile; posted_ is still true, so
        // they post no second drain.
        deliver_(*event);
    }
}

}  // namespace varnik::app
