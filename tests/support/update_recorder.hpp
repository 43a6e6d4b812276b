#pragma once

// Collects what a session stream delivers through the C records, copying every field out of the
// callback (the records are valid only during it), and lets a test wait for the stream's end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varnik/varnik_ffi.h"

namespace varnik::testing {

struct RecordedUpdate {
    std::uint32_t kind = 0;
    std::string text;                   // the main text field of the variant, if any
    std::optional<std::string> reason;  // Closed / AnswerRejected / FileFailed
    std::int64_t number = 0;            // size / done / permissions
};

inline std::string copy(VarnikStr s) {
    return s.ptr ? std::string(s.ptr, s.len) : std::string();
}

class UpdateRecorder {
  public:
    // Returns false (stop listening) once `stop_after` updates have arrived, if set.
    bool on_update(const VarnikSessionUpdate* update) {
        std::lock_guard lock(mutex_);
        if (update == nullptr) {
            ++ends_;
            changed_.notify_all();
            return true;
        }
        RecordedUpdate r;
        r.kind = update->kind;
        switch (update->kind) {
            case VARNIK_UPDATE_TEXT:
                r.text = copy(update->u.text.text);
                break;
            case VARNIK_UPDATE_ACTIVE:
                r.text = copy(update->u.active.peer_name);
                r.number = update->u.active.permissions;
                break;
            case VARNIK_UPDATE_CLOSED:
                if (update->u.closed.reason.ptr != nullptr) {
                    r.reason = copy(update->u.closed.reason);
                }
                break;
            default:
                break;
        }
        updates_.push_back(r);
        changed_.notify_all();
        return !stop_after_ || updates_.size() < *stop_after_;
    }

    void stop_after(std::size_t count) {
        std::lock_guard lock(mutex_);
        stop_after_ = count;
    }

    // Waits until the stream has ended; false if it did not within `limit`.
    bool wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return ends_ > 0; });
    }

    bool wait_for_count(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return updates_.size() >= count; });
    }

    std::vector<RecordedUpdate> updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }

    int ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }

    std::vector<std::uint32_t> kinds() {
        std::vector<std::uint32_t> out;
        for (const auto& u : updates()) {
            out.push_back(u.kind);
        }
        return out;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedUpdate> updates_;
    std::optional<std::size_t> stop_after_;
    int ends_ = 0;
};

// Waits for one completion and keeps its outcome (nullopt = success).
class CompletionWaiter {
  public:
    void complete(const char* code) {
        std::lock_guard lock(mutex_);
        outcome_ = code ? std::optional<std::string>(code) : std::nullopt;
        done_ = true;
        changed_.notify_all();
    }

    static void callback(void* user, const char* code) {
        static_cast<CompletionWaiter*>(user)->complete(code);
    }

    // The outcome, or "TIMEOUT" when no completion came.
    std::optional<std::string> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
            return std::string("TIMEOUT");
        }
        return outcome_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> outcome_;
    bool done_ = false;
};

}  // namespace varnik::testing
