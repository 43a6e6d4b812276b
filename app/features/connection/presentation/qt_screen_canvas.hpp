#pragma once
// The app's one picture of the host's screen, composed from the session's screen events.
//
// The UI thread only queues the events; a worker composes them into the ScreenPicture that the
// views upload from: a whole picture is taken over with the bytes the event already holds (no
// copy, no conversion), JPEG tiles are decoded on the worker and drawn into the picture in
// place. The worker takes everything that waits at once, so a slow composition merges many
// tiles into one pass instead of falling behind, and a whole picture makes everything before it
// moot. The UI thread hears of new pictures through `changed`, at most one call waiting at a
// time.

#include <QImage>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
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
    using Update = std::variant<ScreenFrame, ScreenImage>;

    void submit(Update update);
    // The worker's loop: composes what waits until nothing does.
    void work();
    // Composes one batch for `generation`; whether the picture changed.
    bool compose(std::vector<Update> batch, std::uint64_t generation);
    // Worker: decodes a JPEG tile into scratch_ at `offset` (growing it) in the picture's format;
    // its size, or nothing for a broken tile.
    std::optional<QSize> decode(const QByteArray& jpeg, std::size_t offset);
    // From the worker: has `changed` emitted on the UI thread, once for any number of calls
    // before it is.
    void tell();

    const std::shared_ptr<ScreenPicture> picture_ = std::make_shared<ScreenPicture>();
    mutable std::mutex mutex_;
    std::vector<Update> waiting_;  // guarded by mutex_; oldest first
    bool working_ = false;         // guarded by mutex_: a worker task runs
    bool disposed_ = false;        // guarded by mutex_
    std::atomic<bool> telling_{false};
    std::uint64_t told_ = 0;  // UI thread: the picture's sequence `changed` last told of
    // The worker's own: the JPEG decoder, made on first use, and the decoded tiles of a pass.
    struct JpegDecoder {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, JpegDecoder> decoder_;
    std::vector<uchar> scratch_;
    // Destroyed first: waits for the worker, so no worker outlives the canvas.
    QThreadPool workers_;
};

}  // namespace varnik::app
