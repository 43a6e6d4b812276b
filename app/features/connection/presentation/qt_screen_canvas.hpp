#pragma once
// The app's one picture of the host's screen, composed from the session's screen events.
//
// Whole pictures and batches of JPEG tiles become pictures on a worker thread; the UI thread only
// swaps the result in and tells the views. One drain runs at a time: what arrives while a
// picture is being made waits in the queue, so a slow composition merges many tiles into one
// batch instead of falling behind. Of the whole pictures only the newest waiting one is kept.

#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "features/connection/presentation/screen_canvas.hpp"

namespace varnik::app {

class QtScreenCanvas final : public QObject, public ScreenCanvas {
    Q_OBJECT

  public:
    explicit QtScreenCanvas(QObject* parent = nullptr);
    // Waits for a picture in the making; its result is dropped.
    ~QtScreenCanvas() override;

    // The picture shown now (premultiplied ARGB); null while there is none.
    QImage image() const { return image_; }
    // True from the first waiting event until the queue is empty again or a step failed.
    bool draining() const { return draining_; }

    void apply(const ScreenFrame& frame) override;
    void applyImage(const ScreenImage& image) override;
    void clear() override;
    // Drops everything and ignores whatever comes later; `changed` is not emitted any more.
    void dispose();

  signals:
    // `image` was replaced.
    void changed();

  private:
    using Picture = std::expected<QImage, QString>;

    // Takes the next step of the drain: the waiting whole picture when `imageTurn`, else the
    // waiting tiles as one batch. Ends the drain when nothing waits.
    void drain(bool imageTurn);
    void startMaking(std::function<Picture()> make, bool nextImageTurn);
    void madePicture();
    void replace(QImage picture);

    QImage image_;
    std::vector<ScreenFrame> pendingFrames_;  // oldest first
    std::optional<ScreenImage> pendingImage_;
    bool draining_ = false;
    bool disposed_ = false;
    bool nextImageTurn_ = false;
    QFutureWatcher<Picture> making_;
    // Destroyed first: waits for the worker, so no worker outlives the canvas.
    QThreadPool workers_;
};

}  // namespace varnik::app
