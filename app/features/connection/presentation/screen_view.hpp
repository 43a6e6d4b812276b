#pragma once
// The host's screen on the viewer's side: shows a QtScreenCanvas's picture letterboxed (as large
// as fits, aspect ratio kept, centred) and turns the pointer, wheel and keys on it into input
// events. Without an input target it is view-only: it takes no focus, lets pointer events pass
// through to what lies beneath and sends nothing. UI thread only.

#include <QImage>
#include <QPointer>
#include <QQuickItem>

#include <cstdint>
#include <functional>

#include "features/connection/data/data_sources.hpp"
#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "features/connection/presentation/session_view_model.hpp"

namespace varnik::app {

class ScreenView : public QQuickItem {
    Q_OBJECT
    // The QtScreenCanvas shown; anything else, or null, shows nothing.
    Q_PROPERTY(QObject* canvas READ canvas WRITE setCanvas NOTIFY canvasChanged)
    // The SessionViewModel the input goes to; null (or anything else) makes the view view-only.
    Q_PROPERTY(
        QObject* inputSession READ inputSession WRITE setInputSession NOTIFY inputSessionChanged)

  public:
    using InputCallback = std::function<void(const InputEventDto&)>;

    explicit ScreenView(QQuickItem* parent = nullptr);

    QObject* canvas() const { return canvas_; }
    void setCanvas(QObject* canvas);
    QObject* inputSession() const { return inputSession_; }
    void setInputSession(QObject* session);
    // Every input event goes to `callback`; an empty one makes the view view-only.
    void setInputCallback(InputCallback callback);

  signals:
    void canvasChanged();
    void inputSessionChanged();

  protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

  private:
    void takePicture();
    void sendMove(QPointF position);

    QPointer<QtScreenCanvas> canvas_;
    QPointer<SessionViewModel> inputSession_;
    InputCallback input_;
    // The canvas's picture as last shown, read by the scene graph while the UI thread waits.
    QImage picture_;
    bool pictureChanged_ = false;
    // The button number of the last press sent; its release sends the same number.
    std::uint8_t pressedButton_ = 0;
};

// Makes ScreenView available to QML as `import Varnik.Screen`. Call before loading QML that uses
// it; calling again does nothing more.
void registerScreenView();

}  // namespace varnik::app
