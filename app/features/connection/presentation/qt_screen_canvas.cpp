#include "features/connection/presentation/qt_screen_canvas.hpp"

#include <QPainter>
#include <QPromise>

#include <memory>
#include <utility>

#include <varnik/picture_limits.h>

namespace varnik::app {

namespace {

// The core's size rule for pictures: larger screens are not plausible, and the bound keeps a bad
// size from asking for gigabytes.
bool plausible(std::uint32_t width, std::uint32_t height) {
    return varnik_picture_size_ok(width, height);
}

std::expected<QImage, QString> pictureFromRgba(const ScreenImage& image) {
    if (!plausible(image.width, image.height) ||
        image.rgba.size() != qsizetype(image.width) * qsizetype(image.height) * 4) {
        return std::unexpected(QStringLiteral("the picture's size does not match its pixels"));
    }
    const QImage pixels(reinterpret_cast<const uchar*>(image.rgba.constData()), int(image.width),
                        int(image.height), int(image.width) * 4, QImage::Format_RGBA8888);
    QImage picture = pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull()) {
        return std::unexpected(QStringLiteral("no memory for the picture"));
    }
    return picture;
}

// Draws the batch's tiles, in order, over `shown` when it has the batch's frame size, else over
// a transparent picture.
std::expected<QImage, QString> composeBatch(const std::vector<ScreenFrame>& batch,
                                            const QImage& shown) {
    std::vector<QImage> tiles;
    tiles.reserve(batch.size());
    for (const ScreenFrame& frame : batch) {
        QImage tile;
        if (!tile.loadFromData(frame.jpeg, "JPEG")) {
            return std::unexpected(QStringLiteral("a screen tile is not a readable JPEG"));
        }
        tiles.push_back(std::move(tile));
    }
    const ScreenFrame& first = batch.front();
    const QSize size = first.frameWidth == 0 ? tiles.front().size()
                                             : QSize(int(first.frameWidth), int(first.frameHeight));
    if (!plausible(std::uint32_t(size.width()), std::uint32_t(size.height()))) {
        return std::unexpected(QStringLiteral("the screen size is not plausible"));
    }
    QImage picture;
    if (shown.size() == size) {
        picture = shown.copy();
    } else {
        picture = QImage(size, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
    }
    if (picture.isNull()) {
        return std::unexpected(QStringLiteral("no memory for the picture"));
    }
    QPainter painter(&picture);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        painter.drawImage(QPoint(int(batch[i].x), int(batch[i].y)), tiles[i]);
    }
    return picture;
}

}  // namespace

QtScreenCanvas::QtScreenCanvas(QObject* parent) : QObject(parent) {
    workers_.setMaxThreadCount(1);
    connect(&making_, &QFutureWatcher<Picture>::finished, this, &QtScreenCanvas::madePicture);
}

QtScreenCanvas::~QtScreenCanvas() {
    dispose();
}

void QtScreenCanvas::apply(const ScreenFrame& frame) {
    if (disposed_) {
        return;
    }
    pendingFrames_.push_back(frame);
    if (!draining_) {
        draining_ = true;
        drain(true);
    }
}

void QtScreenCanvas::applyImage(const ScreenImage& image) {
    if (disposed_) {
        return;
    }
    pendingImage_ = image;
    if (!draining_) {
        draining_ = true;
        drain(true);
    }
}

void QtScreenCanvas::clear() {
    pendingFrames_.clear();
    pendingImage_.reset();
    if (!image_.isNull()) {
        replace(QImage());
    }
}

void QtScreenCanvas::dispose() {
    disposed_ = true;
    pendingFrames_.clear();
    pendingImage_.reset();
    image_ = QImage();
}

void QtScreenCanvas::drain(bool imageTurn) {
    while (!disposed_ && (pendingImage_ || !pendingFrames_.empty())) {
        if (imageTurn && pendingImage_) {
            ScreenImage taken = std::move(*pendingImage_);
            pendingImage_.reset();
            startMaking([taken = std::move(taken)] { return pictureFromRgba(taken); }, false);
            return;
        }
        if (!pendingFrames_.empty()) {
            std::vector<ScreenFrame> batch = std::exchange(pendingFrames_, {});
            startMaking(
                [batch = std::move(batch), shown = image_] { return composeBatch(batch, shown); },
                true);
            return;
        }
        imageTurn = true;
    }
    draining_ = false;
}

void QtScreenCanvas::startMaking(std::function<Picture()> make, bool nextImageTurn) {
    nextImageTurn_ = nextImageTurn;
    // The worker touches only the promise and what `make` holds, never the canvas; the result
    // comes back through the watcher on this object's thread.
    auto promise = std::make_shared<QPromise<Picture>>();
    making_.setFuture(promise->future());
    promise->start();
    workers_.start([promise, make = std::move(make)] {
        promise->addResult(make());
        promise->finish();
    });
}

void QtScreenCanvas::madePicture() {
    const QFuture<Picture> future = making_.future();
    if (disposed_ || future.resultCount() == 0) {
        draining_ = false;
        return;
    }
    Picture picture = future.result();
    if (!picture) {
        // A broken tile or picture costs its pass only: the next event starts a new drain.
        draining_ = false;
        return;
    }
    replace(std::move(*picture));
    drain(nextImageTurn_);
}

void QtScreenCanvas::replace(QImage picture) {
    if (disposed_) {
        return;
    }
    image_.swap(picture);
    emit changed();
}

}  // namespace varnik::app
