#pragma once
// The host's screen on the viewer's side: shows a QtScreenCanvas's picture letterboxed (as large
// as fits, aspect ratio kept, centred) or at its actual size, scrolled where it is larger than the
// view, and turns the pointer, wheel and keys on it into input events. Without an input target it
// is view-only: it takes no focus, lets pointer events pass through to what lies beneath and
// sends nothing. UI thread only, but for the drawing, which Qt Quick does on its render thread.
//
// The picture goes to the graphics card from the canvas's ScreenPicture directly. With OpenGL
// the view keeps its own texture and uploads only the rows that changed since it last drew;
// other graphics interfaces have no public way to update part of a texture in Qt 6.4, so there
// each new picture is a new texture.

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "features/connection/data/data_sources.hpp"
#include "features/connection/presentation/hover_moves.hpp"
#include "features/connection/presentation/input_mapping.hpp"
#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "features/connection/presentation/session_view_model.hpp"

namespace varnik::app {

#if defined(_WIN32)
class KeyboardHook;
#endif

class ScreenView : public QQuickItem {
    Q_OBJECT
    // The QtScreenCanvas shown; anything else, or null, shows nothing.
    Q_PROPERTY(QObject* canvas READ canvas WRITE setCanvas NOTIFY canvasChanged)
    // The SessionViewModel the input goes to; null (or anything else) makes the view view-only.
    Q_PROPERTY(
        QObject* inputSession READ inputSession WRITE setInputSession NOTIFY inputSessionChanged)
    // False (the default): fit to the view. True: one picture pixel per device pixel.
    Q_PROPERTY(bool actualSize READ actualSize WRITE setActualSize NOTIFY actualSizeChanged)
    // The scroll offset at actual size in logical pixels, kept within 0…the picture's overhang.
    Q_PROPERTY(qreal scrollX READ scrollX WRITE setScrollX NOTIFY scrollChanged)
    Q_PROPERTY(qreal scrollY READ scrollY WRITE setScrollY NOTIFY scrollChanged)
    // The picture's size at actual size in logical pixels; 0 without a picture.
    Q_PROPERTY(qreal pictureWidth READ pictureWidth NOTIFY pictureSizeChanged)
    Q_PROPERTY(qreal pictureHeight READ pictureHeight NOTIFY pictureSizeChanged)
    // Whether the whole keyboard may be taken while the view has the focus and sends input (full
    // screen with control): Alt+Tab, the Windows key and the like then reach the host instead of
    // the viewer's desktop. The grab is let go when the focus or the input goes.
    Q_PROPERTY(bool grabKeyboard READ grabKeyboard WRITE setGrabKeyboard NOTIFY grabKeyboardChanged)
    // The keyboard is grabbed now.
    Q_PROPERTY(bool keyboardGrabbed READ keyboardGrabbed NOTIFY keyboardGrabbedChanged)
    // Whether Escape held down for escapeHoldTime is the viewer's own way out (full screen with
    // control) instead of a key for the host: a shorter Escape still reaches the host, as a
    // press and release when the key comes up, or at once when another key follows while it is
    // down (Ctrl+Shift+Esc and the like keep their order).
    Q_PROPERTY(bool holdEscapeToLeave READ holdEscapeToLeave WRITE setHoldEscapeToLeave NOTIFY
                   holdEscapeToLeaveChanged)

  public:
    // How long Escape is held before it counts as the way out: longer than a press of the key
    // for the host, short enough to be found by someone who holds it.
    static constexpr std::chrono::milliseconds escapeHoldTime{1000};

    using InputCallback = std::function<void(const InputEventDto&)>;

    explicit ScreenView(QQuickItem* parent = nullptr);
    // Lets go of a keyboard grab it holds.
    ~ScreenView() override;

    QObject* canvas() const { return canvas_; }
    void setCanvas(QObject* canvas);
    QObject* inputSession() const { return inputSession_; }
    void setInputSession(QObject* session);
    // Every input event goes to `callback`; an empty one makes the view view-only.
    void setInputCallback(InputCallback callback);
    bool actualSize() const { return mode_ == ScaleMode::actualSize; }
    void setActualSize(bool actual);
    qreal scrollX() const { return scroll_.x(); }
    qreal scrollY() const { return scroll_.y(); }
    void setScrollX(qreal x) { setScroll({x, scroll_.y()}); }
    void setScrollY(qreal y) { setScroll({scroll_.x(), y}); }
    qreal pictureWidth() const { return pictureLogicalSize().width(); }
    qreal pictureHeight() const { return pictureLogicalSize().height(); }
    bool grabKeyboard() const { return grabKeyboard_; }
    void setGrabKeyboard(bool grab);
    bool keyboardGrabbed() const { return keyboardGrabbed_; }
    // How the keyboard is grabbed and let go (true: grab); returns whether that took effect.
    // The default asks the view's window (QWindow::setKeyboardGrabEnabled, an X11 keyboard
    // grab) or, on Windows, installs a low-level keyboard hook for it. For tests.
    using KeyboardGrabber = std::function<bool(bool)>;
    void setKeyboardGrabber(KeyboardGrabber grabber) { grabber_ = std::move(grabber); }
    bool holdEscapeToLeave() const { return holdEscapeToLeave_; }
    void setHoldEscapeToLeave(bool hold);
    // Where the picture is drawn, in the view's coordinates; empty without a picture.
    Q_INVOKABLE QRectF pictureRect() const;
    // The clock that paces the moves of a hovering pointer (HoverMoves). For tests.
    using Clock = std::function<HoverMoves::Clock::time_point()>;
    void setClock(Clock clock) { clock_ = std::move(clock); }

  signals:
    void canvasChanged();
    void inputSessionChanged();
    void actualSizeChanged();
    void scrollChanged();
    void pictureSizeChanged();
    void grabKeyboardChanged();
    void keyboardGrabbedChanged();
    void holdEscapeToLeaveChanged();
    // Escape was held for escapeHoldTime while holdEscapeToLeave: nothing of it reached the host.
    void escapeHeld();
    // A frame that shows the picture's change `sequence` (ScreenPicture::sequence) for the first
    // time went to the screen at `swappedAtNs` (steady clock, nanoseconds since its epoch).
    void pictureShown(quint64 sequence, qint64 swappedAtNs);

  protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

  private:
    void takePicture();
    // Follows the frames of the window the view is in.
    void watchSwaps();
    void swapped();
    void sendMove(QPointF position);
    // A hovering pointer at `position`: sent now, or held for a moment (hoverTimer_).
    void hover(QPointF position);
    // Sends the held hover move now, if any.
    void flushHover();
    QSizeF pictureLogicalSize() const;
    // Sets the offset clamped to what the picture and the view allow.
    void setScroll(QPointF scroll);
    // Grabs or lets go of the keyboard as the wish, the focus and the input say.
    void updateKeyboardGrab();
    // The platform's grab (no grabber set); whether it took effect.
    bool grabPlatformKeyboard(bool grab);
    // An Escape held back sends its press now: another key came while it is down.
    void sendHeldBackEscape();
    // Forgets an Escape held back without sending it: the keys went elsewhere.
    void forgetEscape();

    QPointer<QtScreenCanvas> canvas_;
    QPointer<SessionViewModel> inputSession_;
    InputCallback input_;
    // The canvas's picture, read by the scene graph while the UI thread waits; its size as the
    // UI thread last heard.
    std::shared_ptr<ScreenPicture> picture_;
    QSize pictureSize_;
    // The picture's sequence the last frame drew and when that frame was swapped; written on the
    // render thread.
    struct Swaps {
        std::atomic<std::uint64_t> drawn{0};
        std::atomic<std::uint64_t> swapped{0};
        std::atomic<std::int64_t> swappedAt{0};
    };
    const std::shared_ptr<Swaps> swaps_ = std::make_shared<Swaps>();
    std::uint64_t announced_ = 0;
    QPointer<QQuickWindow> watched_;
    QMetaObject::Connection swapWatch_;
    // The button number of the last press sent; its release sends the same number.
    std::uint8_t pressedButton_ = 0;
    ScaleMode mode_ = ScaleMode::fit;
    QPointF scroll_;
    bool grabKeyboard_ = false;
    bool keyboardGrabbed_ = false;
    KeyboardGrabber grabber_;
#if defined(_WIN32)
    // The hook that holds the keyboard while grabbed.
    std::unique_ptr<KeyboardHook> hook_;
#endif
    bool holdEscapeToLeave_ = false;
    // Where the Escape being held stands: up, held back (nothing sent yet), sent to the host as
    // an ordinary key, or taken as the way out (the rest of the press is swallowed).
    enum class EscapeState { up, heldBack, sent, taken };
    EscapeState escape_ = EscapeState::up;
    QTimer escapeTimer_;
    HoverMoves hoverMoves_;
    QTimer hoverTimer_;
    Clock clock_ = [] { return HoverMoves::Clock::now(); };
};

// Makes ScreenView available to QML as `import Varnik.Screen`. Call before loading QML that uses
// it; calling again does nothing more.
void registerScreenView();

}  // namespace varnik::app
