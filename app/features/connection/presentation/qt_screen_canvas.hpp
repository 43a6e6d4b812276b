#pragma once
// The app's one picture of the host's screen, composed from the session's screen events.
//
// The UI thread only queues the events; a worker composes them into the ScreenPicture that the
// views upload from: a whole picture is taken over with the bytes the event already holds (no
// copy, no conversion), JPEG tiles are decoded on the worker one at a time and each is drawn
// into the picture in place before the next is decoded. The worker takes everything that waits
// at once, so a slow composition takes many tiles in one pass instead of falling behind, and a
// whole picture makes everything before it moot. The UI thread hears of new pictures through
// `changed`, at most one call waiting at a time.
//
// What the canvas holds is bounded whatever the host sends: at most `maxWaitingTiles` tiles of at
// most `maxWaitingBytes` JPEG bytes wait (a viewer that falls behind drops the oldest: the host
// sends every band again at its periodic refresh), and a tile is decoded only when its header
// declares a size that fits its picture, so the decoding buffer never outgrows the picture.

#include <QImage>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "features/connection/presentation/screen_canvas.hpp"
#include "features/connection/presentation/screen_picture.hpp"

namespace varnik::app {

class QtScreenCanvas final : public QObject, public ScreenCanvas {
    Q_OBJECT

  public:
    explicit QtScreenCanvas(QObject* parent = nullptr);
    // Waits for the worker; what it was composing is dropped.
    ~QtScreenCanvas() override;

    // The picture the views draw from, shared with them and with the worker.
    const std::shared_ptr<ScreenPicture>& picture() const { return picture_; }
    // A copy of the picture shown now; null while there is none. For checks, not for drawing.
    QImage image() const { return picture_->copy(); }
    // True while events wait or are being composed, or a `changed` has yet to be emitted.
    bool draining() const;

    static constexpr std::size_t maxWaitingTiles = 64;
    static constexpr std::size_t maxWaitingBytes = std::size_t{32} << 20;
    // The most the canvas has held since it was made, for checks.
    struct Bookkeeping {
        std::size_t mostWaitingTiles = 0;
        std::size_t mostWaitingBytes = 0;     // JPEG bytes of the waiting tiles
        std::size_t largestDecodeBuffer = 0;  // bytes the worker held for decoding a tile
        std::size_t droppedTiles = 0;         // left waiting too long or too large to wait at all
    };
    Bookkeeping bookkeeping() const;

    void apply(const ScreenFrame& frame) override;
    void applyImage(const ScreenImage& image) override;
    // Drops the picture and what waits at once; a composition under way is refused when it is
    // done, so nothing from before the clear comes back.
    void clear() override;
    // Drops everything and ignores whatever comes later; `changed` is not emitted any more.
    void dispose();

  signals:
    // The picture changed (or was dropped).
    void changed();

  private:
    // What waits for the worker: everything before the newest whole picture is moot, so it is
    // that picture (if one came) and the tiles after it, oldest first.
    struct Batch {
        std::optional<ScreenImage> image;
        std::deque<ScreenFrame> tiles;
        std::size_t tileBytes = 0;
    };

    // Starts the worker unless it runs. Under mutex_.
    void wake();
    // The worker's loop: composes what waits until nothing does.
    void work();
    // Composes one batch for `generation`; whether the picture changed.
    bool compose(Batch batch, std::uint64_t generation);
    // Worker: draws one tile into `fresh` when that is of its picture's size, else into the shown
    // picture when that is, else into a new transparent `fresh`. False when a clear has ended
    // `generation`. Sets `changed` when the shown picture was painted.
    bool drawTile(const ScreenFrame& frame, std::optional<QImage>& fresh, std::uint64_t generation,
                  bool& changed);
    // Worker: the size the JPEG's header declares, or nothing for a broken tile.
    std::optional<QSize> declaredSize(const QByteArray& jpeg);
    // Worker: decodes a JPEG tile of `size` into scratch_ in the picture's format.
    bool decode(const QByteArray& jpeg, QSize size);
    // From the worker: has `changed` emitted on the UI thread, once for any number of calls
    // before it is.
    void tell();

    const std::shared_ptr<ScreenPicture> picture_ = std::make_shared<ScreenPicture>();
    mutable std::mutex mutex_;
    Batch waiting_;          // guarded by mutex_
    bool working_ = false;   // guarded by mutex_: a worker task runs
    bool disposed_ = false;  // guarded by mutex_
    Bookkeeping books_;      // guarded by mutex_, but for the decode buffer's size below
    std::atomic<std::size_t> largestDecodeBuffer_{0};
    std::atomic<bool> telling_{false};
    std::uint64_t told_ = 0;  // UI thread: the picture's sequence `changed` last told of
    // The worker's own: the JPEG decoder, made on first use, and the pixels of the tile being
    // drawn.
    struct JpegDecoder {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, JpegDecoder> decoder_;
    std::vector<uchar> scratch_;
    // Destroyed first: waits for the worker, so no worker outlives the canvas.
    QThreadPool workers_;
};

}  // namespace varnik::app
