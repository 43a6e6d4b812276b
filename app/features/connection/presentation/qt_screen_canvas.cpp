#include "features/connection/presentation/qt_screen_canvas.hpp"

#include <QPainter>

#include <optional>
#include <utility>

#include <varnik/picture_limits.h>

namespace varnik::app {

namespace {

// The core's size rule for pictures: larger screens are not plausible, and the bound keeps a bad
// size from asking for gigabytes.
bool plausible(QSize size) {
    return size.width() > 0 && size.height() > 0 &&
           varnik_picture_size_ok(std::uint32_t(size.width()), std::uint32_t(size.height()));
}

// The event's pixels as a picture, without copying them: the picture holds on to the bytes.
std::optional<QImage> adopt(const ScreenImage& image) {
    const QSize size(int(image.width), int(image.height));
    if (!plausible(size) || image.rgba.size() != qsizetype(image.width) * image.height * 4) {
        return std::nullopt;
    }
    auto* held = new QByteArray(image.rgba);
    QImage picture(
        reinterpret_cast<const uchar*>(held->constData()), size.width(), size.height(),
        size.width() * 4, ScreenPicture::format,
        [](void* bytes) { delete static_cast<QByteArray*>(bytes); }, held);
    if (picture.isNull()) {
        delete held;
        return std::nullopt;
    }
    return picture;
}

QImage transparent(QSize size) {
    QImage picture(size, ScreenPicture::format);
    picture.fill(Qt::transparent);
    return picture;
}

struct Tile {
    QPoint at;
    QImage pixels;
};

// Draws `tiles` into `picture`; the rectangle they cover.
QRect draw(QImage& picture, const std::vector<Tile>& tiles) {
    QRect covered;
    QPainter painter(&picture);
    for (const Tile& tile : tiles) {
        painter.drawImage(tile.at, tile.pixels);
        covered |= QRect(tile.at, tile.pixels.size());
    }
    return covered;
}

}  // namespace

QtScreenCanvas::QtScreenCanvas(QObject* parent) : QObject(parent) {
    workers_.setMaxThreadCount(1);
}

QtScreenCanvas::~QtScreenCanvas() {
    dispose();
    workers_.waitForDone();
}

bool QtScreenCanvas::draining() const {
    std::lock_guard lock(mutex_);
    return working_ || !waiting_.empty() || telling_.load();
}

void QtScreenCanvas::apply(const ScreenFrame& frame) {
    submit(frame);
}

void QtScreenCanvas::applyImage(const ScreenImage& image) {
    submit(image);
}

void QtScreenCanvas::submit(Update update) {
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    // Only what comes after the newest whole picture matters.
    if (std::holds_alternative<ScreenImage>(update)) {
        waiting_.clear();
    }
    waiting_.push_back(std::move(update));
    if (!working_) {
        working_ = true;
        workers_.start([this] { work(); });
    }
}

void QtScreenCanvas::clear() {
    bool told = false;
    {
        std::lock_guard lock(mutex_);
        waiting_.clear();
        told = !disposed_ && !picture_->size().isEmpty();
        picture_->clear();
    }
    told_ = picture_->sequence();
    if (told) {
        emit changed();
    }
}

void QtScreenCanvas::dispose() {
    {
        std::lock_guard lock(mutex_);
        disposed_ = true;
        waiting_.clear();
    }
    picture_->clear();
}

void QtScreenCanvas::work() {
    for (;;) {
        std::vector<Update> batch;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            if (disposed_ || waiting_.empty()) {
                working_ = false;
                return;
            }
            batch.swap(waiting_);
            // Taken with the batch: a clear in between would have emptied it.
            generation = picture_->generation();
        }
        if (compose(std::move(batch), generation)) {
            tell();
        }
    }
}

bool QtScreenCanvas::compose(std::vector<Update> batch, std::uint64_t generation) {
    // A picture of this pass that is not shown yet; the tiles go into it rather than into the
    // shown one once there is one.
    std::optional<QImage> fresh;
    std::vector<Tile> inPlace;
    QSize inPlaceSize;
    for (Update& update : batch) {
        if (const auto* image = std::get_if<ScreenImage>(&update)) {
            // A broken picture costs itself only.
            if (auto adopted = adopt(*image)) {
                fresh = std::move(*adopted);
                inPlace.clear();
            }
            continue;
        }
        const ScreenFrame& frame = std::get<ScreenFrame>(update);
        Tile tile{QPoint(int(frame.x), int(frame.y)), QImage()};
        if (!tile.pixels.loadFromData(frame.jpeg, "JPEG")) {
            continue;  // a broken tile costs itself only
        }
        const QSize size = frame.frameWidth == 0
                               ? tile.pixels.size()
                               : QSize(int(frame.frameWidth), int(frame.frameHeight));
        if (!plausible(size)) {
            continue;
        }
        if (fresh && fresh->size() == size) {
            draw(*fresh, {tile});
            continue;
        }
        if (!fresh && (inPlace.empty() ? picture_->size() == size : inPlaceSize == size)) {
            inPlaceSize = size;
            inPlace.push_back(std::move(tile));
            continue;
        }
        // A new screen size starts from a transparent picture.
        fresh = transparent(size);
        inPlace.clear();
        if (fresh->isNull()) {
            fresh.reset();
            continue;
        }
        draw(*fresh, {tile});
    }
    if (fresh) {
        return picture_->replace(generation, std::move(*fresh));
    }
    if (!inPlace.empty()) {
        return picture_->paintOver(generation, inPlaceSize,
                                   [&](QImage& picture) { return draw(picture, inPlace); });
    }
    return false;
}

void QtScreenCanvas::tell() {
    if (telling_.exchange(true)) {
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            bool disposed = false;
            {
                std::lock_guard lock(mutex_);
                disposed = disposed_;
                telling_.store(false);
            }
            // A change that a clear has overtaken was told with the clear.
            const std::uint64_t sequence = picture_->sequence();
            if (!disposed && sequence != told_) {
                told_ = sequence;
                emit changed();
            }
        },
        Qt::QueuedConnection);
}

}  // namespace varnik::app
