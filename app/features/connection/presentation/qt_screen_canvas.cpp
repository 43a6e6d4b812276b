#include "features/connection/presentation/qt_screen_canvas.hpp"

#include <turbojpeg.h>

#include <algorithm>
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

constexpr int bytesPerPixel = 4;

// Copies a decoded tile of `size` (its pixels in `pixels`, rows without padding) into `picture`
// at `at`, clipped to the picture; the rectangle it covered.
QRect draw(QImage& picture, QPoint at, QSize size, const std::vector<uchar>& pixels) {
    const QRect area = QRect(at, size) & picture.rect();
    if (area.isEmpty()) {
        return {};
    }
    const std::size_t tileStride = std::size_t(size.width()) * bytesPerPixel;
    const std::size_t rowBytes = std::size_t(area.width()) * bytesPerPixel;
    const uchar* from = pixels.data() + std::size_t(area.y() - at.y()) * tileStride +
                        std::size_t(area.x() - at.x()) * bytesPerPixel;
    for (int y = area.top(); y <= area.bottom(); ++y, from += tileStride) {
        std::memcpy(picture.scanLine(y) + std::size_t(area.x()) * bytesPerPixel, from, rowBytes);
    }
    return area;
}

}  // namespace

void QtScreenCanvas::JpegDecoder::operator()(void* handle) const {
    tjDestroy(handle);
}

std::optional<QSize> QtScreenCanvas::declaredSize(const QByteArray& jpeg) {
    if (!decoder_) {
        decoder_.reset(tjInitDecompress());
        if (!decoder_) {
            return std::nullopt;
        }
    }
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (jpeg.isEmpty() ||
        tjDecompressHeader3(decoder_.get(),
                            reinterpret_cast<const unsigned char*>(jpeg.constData()),
                            static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                            &colourspace) != 0 ||
        !plausible(QSize(width, height))) {
        return std::nullopt;
    }
    return QSize(width, height);
}

bool QtScreenCanvas::decode(const QByteArray& jpeg, QSize size) {
    scratch_.resize(std::size_t(size.width()) * std::size_t(size.height()) * bytesPerPixel);
    // The worker is the only writer.
    if (scratch_.capacity() > largestDecodeBuffer_.load()) {
        largestDecodeBuffer_.store(scratch_.capacity());
    }
    // RGBA with every alpha 0xFF is the picture's format for the opaque pixels of a screen.
    static_assert(ScreenPicture::format == QImage::Format_RGBA8888_Premultiplied);
    return tjDecompress2(decoder_.get(), reinterpret_cast<const unsigned char*>(jpeg.constData()),
                         static_cast<unsigned long>(jpeg.size()), scratch_.data(), size.width(),
                         size.width() * bytesPerPixel, size.height(), TJPF_RGBA, 0) == 0;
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
    return working_ || waiting_.image || !waiting_.tiles.empty() || telling_.load();
}

QtScreenCanvas::Bookkeeping QtScreenCanvas::bookkeeping() const {
    std::lock_guard lock(mutex_);
    Bookkeeping books = books_;
    books.largestDecodeBuffer = largestDecodeBuffer_.load();
    return books;
}

void QtScreenCanvas::apply(const ScreenFrame& frame) {
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    const auto bytes = std::size_t(frame.jpeg.size());
    if (bytes > maxWaitingBytes) {
        ++books_.droppedTiles;
        return;
    }
    waiting_.tiles.push_back(frame);
    waiting_.tileBytes += bytes;
    // A viewer that falls behind lets the oldest tiles go: newer ones cover the same bands, and
    // the host's periodic refresh repaints whatever is left.
    while (waiting_.tiles.size() > maxWaitingTiles || waiting_.tileBytes > maxWaitingBytes) {
        waiting_.tileBytes -= std::size_t(waiting_.tiles.front().jpeg.size());
        waiting_.tiles.pop_front();
        ++books_.droppedTiles;
    }
    books_.mostWaitingTiles = std::max(books_.mostWaitingTiles, waiting_.tiles.size());
    books_.mostWaitingBytes = std::max(books_.mostWaitingBytes, waiting_.tileBytes);
    wake();
}

void QtScreenCanvas::applyImage(const ScreenImage& image) {
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    // Only what comes after the newest whole picture matters.
    waiting_ = Batch{image, {}, 0};
    wake();
}

void QtScreenCanvas::wake() {
    if (!working_) {
        working_ = true;
        workers_.start([this] { work(); });
    }
}

void QtScreenCanvas::clear() {
    bool told = false;
    {
        std::lock_guard lock(mutex_);
        waiting_ = Batch{};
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
        waiting_ = Batch{};
    }
    picture_->clear();
}

void QtScreenCanvas::work() {
    for (;;) {
        Batch batch;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            if (disposed_ || (!waiting_.image && waiting_.tiles.empty())) {
                working_ = false;
                return;
            }
            batch = std::exchange(waiting_, Batch{});
            // Taken with the batch: a clear in between would have emptied it.
            generation = picture_->generation();
        }
        if (compose(std::move(batch), generation)) {
            tell();
        }
    }
}

bool QtScreenCanvas::compose(Batch batch, std::uint64_t generation) {
    // A picture of this pass that is not shown yet; the tiles go into it rather than into the
    // shown one once there is one. A broken whole picture costs itself only.
    std::optional<QImage> fresh;
    if (batch.image) {
        fresh = adopt(*batch.image);
    }
    bool changed = false;
    for (const ScreenFrame& frame : batch.tiles) {
        if (!drawTile(frame, fresh, generation, changed)) {
            fresh.reset();  // a clear came: nothing of this pass is shown
            break;
        }
    }
    if (fresh) {
        changed = picture_->replace(generation, std::move(*fresh)) || changed;
    }
    // A large tile made the buffer large; what one screenful needs stays.
    constexpr std::size_t keep = 3840 * 2160 * bytesPerPixel;
    if (scratch_.capacity() > keep) {
        std::vector<uchar>().swap(scratch_);
    }
    return changed;
}

bool QtScreenCanvas::drawTile(const ScreenFrame& frame, std::optional<QImage>& fresh,
                              std::uint64_t generation, bool& changed) {
    // A broken tile costs itself only.
    const auto declared = declaredSize(frame.jpeg);
    if (!declared) {
        return true;
    }
    const QSize size =
        frame.frameWidth == 0 ? *declared : QSize(int(frame.frameWidth), int(frame.frameHeight));
    // Nothing is decoded for a tile larger than its picture: no pixel of it beyond the picture
    // could be shown, and its header alone would decide how much memory the decoding takes.
    if (!plausible(size) || declared->width() > size.width() ||
        declared->height() > size.height() || !decode(frame.jpeg, *declared)) {
        return true;
    }
    const QPoint at(int(frame.x), int(frame.y));
    if (fresh && fresh->size() == size) {
        draw(*fresh, at, *declared, scratch_);
        return true;
    }
    if (!fresh && picture_->size() == size) {
        // Refused only when a clear has come since the batch was taken.
        if (!picture_->paintOver(generation, size, [&](QImage& picture) {
                return draw(picture, at, *declared, scratch_);
            })) {
            return false;
        }
        changed = true;
        return true;
    }
    // A new screen size starts from a transparent picture.
    fresh = transparent(size);
    if (fresh->isNull()) {
        fresh.reset();
        return true;
    }
    draw(*fresh, at, *declared, scratch_);
    return true;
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
