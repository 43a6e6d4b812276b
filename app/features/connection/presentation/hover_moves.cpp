/*
 * Sends, holds or drops each hover position by comparing it with the last send and the held point.
 */
#include "features/connection/presentation/hover_moves.hpp"

namespace varnik::app {

std::optional<QPointF> HoverMoves::moved(QPointF at, bool onPicture, Clock::time_point now) {
    if (!onPicture) {
        if (offPicture_) {
            return std::nullopt;
        }
        offPicture_ = true;
    } else {
        offPicture_ = false;
    }
    // With a move held, a return to the last sent point still counts; dropping it would let the
    // stale held point go last.
    if (!held_ && lastSent_ == at) {
        return std::nullopt;
    }
    if (!lastSentAt_ || now - *lastSentAt_ >= interval) {
        held_.reset();
        lastSentAt_ = now;
        lastSent_ = at;
        return at;
    }
    // After a send at 0 ms, a move at 3 ms waits here until 8; one at 5 replaces it.
    held_ = at;
    return std::nullopt;
}

// Does not check the clock: a call before the due time sends early.
std::optional<QPointF> HoverMoves::flush(Clock::time_point now) {
    if (!held_) {
        return std::nullopt;
    }
    const QPointF at = *held_;
    held_.reset();
    lastSentAt_ = now;
    lastSent_ = at;
    return at;
}

std::optional<HoverMoves::Clock::time_point> HoverMoves::due() const {
    if (!held_ || !lastSentAt_) {
        return std::nullopt;
    }
    return *lastSentAt_ + interval;
}

bool HoverMoves::sendOther(QPointF at, Clock::time_point now) {
    if (!held_ && lastSent_ == at) {
        return false;
    }
    held_.reset();
    lastSentAt_ = now;
    lastSent_ = at;
    return true;
}

}  // namespace varnik::app
