/*
 * Keeps a picture, its numbering and its recent changed rectangles in step under one mutex.
 * Writers present the generation they began with, and a mismatch leaves everything untouched. The
 * callbacks of paintOver and read run with that non-recursive mutex held, so they must not call
 * back into the same object.
 */
#include "features/connection/presentation/screen_picture.hpp"

namespace varnik::app {

std::uint64_t ScreenPicture::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::uint64_t ScreenPicture::clear() {
    // Declared before the lock guard, so it is destroyed after the mutex is released.
    QImage dropped;
    std::lock_guard lock(mutex_);
    ++generation_;
    dropped.swap(picture_);  // freed after the lock
    replaced();
    return generation_;
}

bool ScreenPicture::replace(std::uint64_t generation, QImage picture) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
        return false;
    }
    picture_.swap(picture);
    replaced();
    return true;
}

void ScreenPicture::replaced() {
    ++sequence_;
    wholeAfter_ = sequence_;
    changes_.clear();
}

bool ScreenPicture::paintOver(std::uint64_t generation, QSize size,
                              const std::function<QRect(QImage&)>& paint) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || picture_.isNull() || picture_.size() != size) {
        return false;
    }
    const QRect changed = paint(picture_) & picture_.rect();
    ++sequence_;
    // Dropping the oldest change raises the limit to its sequence. With changes 2 to 33 held, the
    // next paint drops 2: a reader at 2 still gets 3 to 34 as rectangles, one at 1 gets the whole
    // picture.
    if (changes_.size() == history) {
        wholeAfter_ = changes_.front().sequence;
        changes_.pop_front();
    }
    changes_.push_back({sequence_, changed});
    return true;
}

void ScreenPicture::read(
    std::uint64_t since,
    const std::function<void(const QImage&, const QRegion&, std::uint64_t)>& use) const {
    std::lock_guard lock(mutex_);
    QRegion changed;
    // A number beyond the current sequence cannot have come from this picture, so it too gets
    // everything.
    if (since < wholeAfter_ || since > sequence_) {
        changed = picture_.rect();
    } else {
        for (const Change& change : changes_) {
            if (change.sequence > since) {
                changed += change.rect;
            }
        }
    }
    use(picture_, changed, sequence_);
}

std::uint64_t ScreenPicture::sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}

QSize ScreenPicture::size() const {
    std::lock_guard lock(mutex_);
    return picture_.size();
}

QImage ScreenPicture::copy() const {
    std::lock_guard lock(mutex_);
    return picture_.copy();
}

}  // namespace varnik::app
