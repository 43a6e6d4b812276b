#pragma once
// Pointer moves with no button held, thinned out for the wire: at most one move leaves per
// interval, and the latest position is always the one that goes in the end (a move that comes
// too soon is held and sent when its interval is over, replaced by any later one meanwhile).
// Off the picture (on a letterbox bar) the pointer gives one move to the nearest edge of the
// host's screen and nothing more until it is back on the picture. Plain logic: the caller keeps
// the clock and the timer.

#include <QPointF>

#include <chrono>
#include <optional>

namespace varnik::app {

class HoverMoves {
  public:
    using Clock = std::chrono::steady_clock;
    // About one frame of a fast display: finer steps than that show nowhere on the host.
    static constexpr std::chrono::milliseconds interval{8};

    // The pointer hovers at `at` (fractions of the host's screen, clamped) at `now`; `onPicture`
    // says whether it is over the picture. The move to send now, or none: then a move may be
    // held, and `due` says when to `flush` it.
    std::optional<QPointF> moved(QPointF at, bool onPicture, Clock::time_point now);
    // The held move, to be sent now; none when nothing is held.
    std::optional<QPointF> flush(Clock::time_point now);
    // When the held move is to be sent; none when nothing is held.
    std::optional<Clock::time_point> due() const;
    // A move to `at` goes out another way (with a button press or a drag) at `now`: a held move
    // is older than it and is dropped, and the interval counts from it. False when it need not
    // go: the last move sent was to the same point (a hover just before the press).
    bool sendOther(QPointF at, Clock::time_point now);
    // Forgets everything: the input went away.
    void reset() { *this = HoverMoves(); }

  private:
    std::optional<Clock::time_point> lastSentAt_;
    std::optional<QPointF> lastSent_;
    std::optional<QPointF> held_;
    // The pointer is off the picture and its move to the edge has been given.
    bool offPicture_ = false;
};

}  // namespace varnik::app
