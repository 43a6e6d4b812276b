#pragma once
// The host's screen as one picture that the canvas's worker composes in place and the render
// thread uploads from, under one lock, with a short account of what changed so that a texture
// can take only the changed rows.
//
// Every change gets the next sequence number. A clear starts a new generation: a worker that
// composed for an older one finds its result refused, so a picture still in the making when the
// share ended never comes back.

#include <QImage>
#include <QRect>
#include <QRegion>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace varnik::app {

class ScreenPicture {
  public:
    // Pictures are kept in this format: what an RGBA texture takes as it is. The core's pictures
    // are opaque, so their RGBA bytes are already premultiplied.
    static constexpr QImage::Format format = QImage::Format_RGBA8888_Premultiplied;

    // The generation that composing starts under.
    std::uint64_t generation() const;
    // Drops the picture and starts a new generation, which it returns.
    std::uint64_t clear();

    // Makes `picture` the whole picture, unless `generation` has passed. Whether it did.
    bool replace(std::uint64_t generation, QImage picture);
    // Calls `paint` on the picture in place, unless `generation` has passed or the picture is not
    // `size` (then nothing is called); `paint` returns the rectangle it changed. Whether it
    // painted.
    bool paintOver(std::uint64_t generation, QSize size,
                   const std::function<QRect(QImage&)>& paint);

    // Calls `use` with the picture (null when there is none), what changed since `since` (the
    // whole picture when that is not known any more) and the current sequence, under the lock:
    // `use` must not keep a reference past its return unless it accepts that the next paint copies
    // the picture first.
    void read(std::uint64_t since,
              const std::function<void(const QImage&, const QRegion&, std::uint64_t)>& use) const;

    std::uint64_t sequence() const;
    QSize size() const;
    // A copy of the picture, for checks; not for drawing.
    QImage copy() const;

  private:
    // Changes older than this many are summed up as "everything".
    static constexpr std::size_t history = 32;

    void replaced();  // under the lock

    mutable std::mutex mutex_;
    QImage picture_;
    std::uint64_t generation_ = 0;
    std::uint64_t sequence_ = 0;
    // Readers that saw this sequence or an earlier one take the whole picture.
    std::uint64_t wholeAfter_ = 0;
    struct Change {
        std::uint64_t sequence;
        QRect rect;
    };
    std::deque<Change> changes_;  // oldest first, at most `history`
};

}  // namespace varnik::app
