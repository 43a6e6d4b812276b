#include "features/connection/presentation/qt_screen_canvas.hpp"

#include <turbojpeg.h>

#include <cstring>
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

// A decoded tile: its pixels, in the picture's format, at `offset` in the pass's scratch buffer.
struct Tile {
    QPoint at;
    QSize size;
    std::size_t offset = 0;
};

constexpr int bytesPerPixel = 4;

// Copies `tiles` into `picture`, each clipped to it; the rectangle they cover.
QRect draw(QImage& picture, const std::vector<Tile>& tiles, const std::vector<uchar>& scratch) {
    QRect covered;
    for (const Tile& tile : tiles) {
        const QRect area = QRect(tile.at, tile.size) & picture.rect();
        if (area.isEmpty()) {
            continue;
        }
        const std::size_t tileStride = std::size_t(tile.size.width()) * bytesPerPixel;
        const std::size_t rowBytes = std::size_t(area.width()) * bytesPerPixel;
        const uchar* from = scratch.data() + tile.offset +
                            std::size_t(area.y() - tile.at.y()) * tileStride +
                            std::size_t(area.x() - tile.at.x()) * bytesPerPixel;
        for (int y = area.top(); y <= area.bottom(); ++y, from += tileStride) {
            std::memcpy(picture.scanLine(y) + std::size_t(area.x()) * bytesPerPixel, from, rowBytes);
        }
        covered |= area;
    }
    return covered;
}

}  // namespace

void QtScreenCanvas::JpegDecoder::operator()(void* handle) const {
    tjDestroy(handle);
}

std::optional<QSize> QtScreenCanvas::decode(const QByteArray& jpeg, std::size_t offset) {
    if (!decoder_) {
        decoder_.reset(tjInitDecompress());
        if (!decoder_) {
            return std::nullopt;
        }
    }
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
    const auto length = static_cast<unsigned long>(jpeg.size());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (jpeg.isEmpty() ||
        tjDecompressHeader3(decoder_.get(), data, length, &width, &height, &subsampling,
                            &colourspace) != 0 ||
        !plausible(QSize(width, height))) {
        return std::nullopt;
    }
    const std::size_t needed = offset + std::size_t(width) * std::size_t(height) * bytesPerPixel;
    if (scratch_.size() < needed) {
        scratch_.resize(needed);
    }
    // RGBA with every alpha 0xFF is the picture's format for the opaque pixels of a screen.
    static_assert(ScreenPicture::format == QImage::Format_RGBA8888_Premultiplied);
    if (tjDecompress2(decoder_.get(), data, length, scratch_.data() + offset, width,
                      width * bytesPerPixel, height, TJPF_RGBA, 0) != 0) {
        return std::nullopt;
    }
    return QSize(width, height);
}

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
    // The tiles waiting to go into the shown picture are decoded one after another into the
    // scratch buffer, which stays for the next pass.
    std::size_t used = 0;
    for (Update& update : batch) {
        if (const auto* image = std::get_if<ScreenImage>(&update)) {
            // A broken picture costs itself only.
            if (auto adopted = adopt(*image)) {
                fresh = std::move(*adopted);
                inPlace.clear();
                used = 0;
            }
            continue;
        }
        const ScreenFrame& frame = std::get<ScreenFrame>(update);
        const auto decoded = decode(frame.jpeg, used);
        if (!decoded) {
            continue;  // a broken tile costs itself only
        }
        const Tile tile{QPoint(int(frame.x), int(frame.y)), *decoded, used};
        const QSize size = frame.frameWidth == 0
                               ? tile.size
                               : QSize(int(frame.frameWidth), int(frame.frameHeight));
        if (!plausible(size)) {
            continue;
        }
        if (fresh && fresh->size() == size) {
            draw(*fresh, {tile}, scratch_);
            continue;
        }
        if (!fresh && (inPlace.empty() ? picture_->size() == size : inPlaceSize == size)) {
            inPlaceSize = size;
            inPlace.push_back(tile);
            used += std::size_t(tile.size.width()) * std::size_t(tile.size.height()) * bytesPerPixel;
            continue;
        }
        // A new screen size starts from a transparent picture.
        fresh = transparent(size);
        inPlace.clear();
        used = 0;
        if (fresh->isNull()) {
            fresh.reset();
            continue;
        }
        draw(*fresh, {tile}, scratch_);
    }
    bool changed = false;
    if (fresh) {
        changed = picture_->replace(generation, std::move(*fresh));
    } else if (!inPlace.empty()) {
        changed = picture_->paintOver(generation, inPlaceSize, [&](QImage& picture) {
            return draw(picture, inPlace, scratch_);
        });
    }
    // A backlog of many tiles made the buffer large; what one screenful needs stays.
    constexpr std::size_t keep = 3840 * 2160 * bytesPerPixel;
    if (scratch_.capacity() > keep) {
        std::vector<uchar>().swap(scratch_);
    }
    return changed;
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
