#include "features/connection/presentation/screen_view.hpp"

#include <QtQml/qqml.h>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QWheelEvent>

#include <algorithm>
#include <utility>

#include "features/connection/presentation/input_mapping.hpp"
#if defined(_WIN32)
#include "features/connection/presentation/windows/keyboard_hook_windows.hpp"
#endif

namespace varnik::app {

namespace {

// The code of a key event: its key from the table, or, for a key the table does not have (a
// letter of a non-Latin layout), the letter or digit key at its place on the keyboard.
std::optional<std::uint32_t> keyCode(const QKeyEvent& event) {
    if (const auto code = virtualKeyCode(event.key())) {
        return code;
    }
#if defined(_WIN32)
    constexpr auto positions = KeyPositionKind::windowsVirtualKey;
#else
    constexpr auto positions = KeyPositionKind::xkbKeyCode;
#endif
    return letterOrDigitAt(positions, event.nativeScanCode(), event.nativeVirtualKey());
}

// Escape's code in the input events (its Windows virtual-key code).
constexpr std::uint32_t escapeCode = 27;

}  // namespace

ScreenView::ScreenView(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    setAcceptedMouseButtons(Qt::NoButton);
    escapeTimer_.setSingleShot(true);
    escapeTimer_.setInterval(escapeHoldTime);
    connect(&escapeTimer_, &QTimer::timeout, this, [this] {
        if (escape_ == EscapeState::heldBack) {
            escape_ = EscapeState::taken;
            emit escapeHeld();
        }
    });
}

ScreenView::~ScreenView() {
    if (keyboardGrabbed_) {
        if (grabber_) {
            grabber_(false);
        } else {
            grabPlatformKeyboard(false);
        }
    }
}

void ScreenView::setCanvas(QObject* canvas) {
    auto* next = qobject_cast<QtScreenCanvas*>(canvas);
    if (next == canvas_) {
        return;
    }
    if (canvas_) {
        disconnect(canvas_, nullptr, this, nullptr);
    }
    canvas_ = next;
    if (canvas_) {
        connect(canvas_, &QtScreenCanvas::changed, this, &ScreenView::takePicture);
        // A canvas going away is half destroyed already: forget its picture without asking it.
        connect(canvas_, &QObject::destroyed, this, [this] {
            picture_ = QImage();
            pictureChanged_ = true;
            update();
            emit canvasChanged();
        });
    }
    takePicture();
    emit canvasChanged();
}

void ScreenView::setInputSession(QObject* session) {
    auto* next = qobject_cast<SessionViewModel*>(session);
    if (next == inputSession_) {
        return;
    }
    inputSession_ = next;
    if (next) {
        setInputCallback([model = QPointer<SessionViewModel>(next)](const InputEventDto& event) {
            if (model) {
                model->sendInputEvent(event);
            }
        });
    } else {
        setInputCallback({});
    }
    emit inputSessionChanged();
}

void ScreenView::setInputCallback(InputCallback callback) {
    input_ = std::move(callback);
    if (!input_) {
        forgetEscape();
    }
    setAcceptedMouseButtons(input_ ? Qt::LeftButton | Qt::RightButton | Qt::MiddleButton
                                   : Qt::NoButton);
    updateKeyboardGrab();
}

void ScreenView::setGrabKeyboard(bool grab) {
    if (grab == grabKeyboard_) {
        return;
    }
    grabKeyboard_ = grab;
    emit grabKeyboardChanged();
    updateKeyboardGrab();
}

void ScreenView::setHoldEscapeToLeave(bool hold) {
    if (hold == holdEscapeToLeave_) {
        return;
    }
    holdEscapeToLeave_ = hold;
    if (!hold && escape_ == EscapeState::heldBack) {
        // Still down: from now on an ordinary key of the host's.
        sendHeldBackEscape();
    }
    emit holdEscapeToLeaveChanged();
}

void ScreenView::sendHeldBackEscape() {
    escapeTimer_.stop();
    escape_ = EscapeState::sent;
    input_(InputEventDto{.kind = QStringLiteral("key_down"), .code = escapeCode});
}

void ScreenView::forgetEscape() {
    escapeTimer_.stop();
    escape_ = EscapeState::up;
}

void ScreenView::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemActiveFocusHasChanged || change == ItemSceneChange) {
        if (!hasActiveFocus() && escape_ == EscapeState::heldBack) {
            // Its release goes elsewhere; the host saw nothing of it.
            forgetEscape();
        }
        updateKeyboardGrab();
    }
}

void ScreenView::updateKeyboardGrab() {
    const bool wanted = grabKeyboard_ && input_ && hasActiveFocus() && window() != nullptr;
    if (wanted == keyboardGrabbed_) {
        return;
    }
    const bool done = grabber_ ? grabber_(wanted) : grabPlatformKeyboard(wanted);
    // Letting go always counts: a grab that did not take effect holds nothing.
    const bool grabbed = wanted && done;
    if (grabbed != keyboardGrabbed_) {
        keyboardGrabbed_ = grabbed;
        emit keyboardGrabbedChanged();
    }
}

bool ScreenView::grabPlatformKeyboard(bool grab) {
#if defined(_WIN32)
    // Qt's grab keeps the keys inside the app; the keys the system acts on first need the hook.
    if (!grab) {
        hook_.reset();
        return true;
    }
    if (window() == nullptr) {
        return false;
    }
    if (!hook_) {
        hook_ = std::make_unique<KeyboardHook>();
    }
    return hook_->install(reinterpret_cast<HWND>(window()->winId()));
#else
    if (window() == nullptr) {
        return false;
    }
    return window()->setKeyboardGrabEnabled(grab);
#endif
}

void ScreenView::takePicture() {
    const QSize before = picture_.size();
    picture_ = canvas_ ? canvas_->image() : QImage();
    pictureChanged_ = true;
    if (picture_.size() != before) {
        emit pictureSizeChanged();
        setScroll(scroll_);
    }
    update();
}

QSizeF ScreenView::pictureLogicalSize() const {
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return QSizeF(picture_.size()) / (ratio > 0 ? ratio : 1.0);
}

QRectF ScreenView::pictureRect() const {
    return varnik::app::pictureRect(pictureLogicalSize(), size(), mode_, scroll_);
}

void ScreenView::setActualSize(bool actual) {
    const ScaleMode next = actual ? ScaleMode::actualSize : ScaleMode::fit;
    if (next == mode_) {
        return;
    }
    mode_ = next;
    emit actualSizeChanged();
    update();
}

void ScreenView::setScroll(QPointF scroll) {
    const QPointF most = maxScroll(pictureLogicalSize(), size());
    const QPointF next(std::clamp(scroll.x(), 0.0, most.x()), std::clamp(scroll.y(), 0.0, most.y()));
    if (next == scroll_) {
        return;
    }
    scroll_ = next;
    emit scrollChanged();
    update();
}

QSGNode* ScreenView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    const QRectF drawn = pictureRect();
    // Only the part inside the view is drawn: at actual size the picture may overhang it.
    const QRectF target = drawn.intersected(QRectF(QPointF(0, 0), size()));
    if (target.isEmpty()) {
        delete old;
        return nullptr;
    }
    auto* node = static_cast<QSGImageNode*>(old);
    if (!node || pictureChanged_) {
        // A new picture gets a new node that owns its texture; the old node takes the old
        // texture with it.
        delete node;
        node = window()->createImageNode();
        node->setTexture(window()->createTextureFromImage(picture_));
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        pictureChanged_ = false;
    }
    const qreal sx = picture_.width() / drawn.width();
    const qreal sy = picture_.height() / drawn.height();
    node->setSourceRect(QRectF((target.x() - drawn.x()) * sx, (target.y() - drawn.y()) * sy,
                               target.width() * sx, target.height() * sy));
    node->setRect(target);
    return node;
}

void ScreenView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A larger view leaves less to scroll.
    setScroll(scroll_);
    update();
}

bool ScreenView::event(QEvent* event) {
    // Claimed before any shortcut of the app sees it: while the host is controlled, its keys
    // are the host's.
    if (event->type() == QEvent::ShortcutOverride && input_) {
        event->accept();
        return true;
    }
    return QQuickItem::event(event);
}

void ScreenView::sendMove(QPointF position) {
    const QPointF at = pointerFraction(position, pictureRect(), size());
    input_(InputEventDto{
        .kind = QStringLiteral("mouse_move"), .x = float(at.x()), .y = float(at.y())});
}

void ScreenView::mousePressEvent(QMouseEvent* event) {
    if (!input_) {
        event->ignore();
        return;
    }
    forceActiveFocus(Qt::MouseFocusReason);
    sendMove(event->position());
    pressedButton_ = buttonNumber(event->buttons());
    input_(InputEventDto{
        .kind = QStringLiteral("mouse_button"), .button = pressedButton_, .down = true});
    event->accept();
}

void ScreenView::mouseMoveEvent(QMouseEvent* event) {
    if (!input_ || event->buttons() == Qt::NoButton) {
        event->ignore();
        return;
    }
    sendMove(event->position());
    event->accept();
}

void ScreenView::mouseReleaseEvent(QMouseEvent* event) {
    if (!input_) {
        event->ignore();
        return;
    }
    input_(InputEventDto{
        .kind = QStringLiteral("mouse_button"), .button = pressedButton_, .down = false});
    event->accept();
}

void ScreenView::wheelEvent(QWheelEvent* event) {
    if (!input_) {
        // View-only at actual size, the wheel moves the picture.
        if (mode_ == ScaleMode::actualSize) {
            const QPoint step = !event->pixelDelta().isNull()
                                    ? event->pixelDelta()
                                    : event->angleDelta() * 100 / 120;
            const QPointF before = scroll_;
            setScroll(scroll_ - QPointF(step));
            if (scroll_ != before) {
                event->accept();
                return;
            }
        }
        event->ignore();
        return;
    }
    const QPointF notches = scrollNotches(event->pixelDelta(), event->angleDelta());
    input_(InputEventDto{.kind = QStringLiteral("mouse_scroll"),
                         .dx = float(notches.x()),
                         .dy = float(notches.y())});
    event->accept();
}

void ScreenView::keyPressEvent(QKeyEvent* event) {
    if (!input_) {
        event->ignore();
        return;
    }
    event->accept();
    if (event->key() == Qt::Key_Escape) {
        // A repeat of a press not seen here starts a press as well.
        if (!event->isAutoRepeat() || escape_ == EscapeState::up) {
            escapeTimer_.stop();
            escape_ = holdEscapeToLeave_ ? EscapeState::heldBack : EscapeState::sent;
            if (holdEscapeToLeave_) {
                // Held back until it is known whether this is the way out.
                escapeTimer_.start();
                return;
            }
        } else if (escape_ == EscapeState::heldBack || escape_ == EscapeState::taken) {
            return;
        }
    } else if (escape_ == EscapeState::heldBack) {
        sendHeldBackEscape();
    }
    // A held key's repeats go on as presses: the host repeats the key as its own keyboard would.
    if (const auto code = keyCode(*event)) {
        input_(InputEventDto{.kind = QStringLiteral("key_down"), .code = *code});
    }
}

void ScreenView::keyReleaseEvent(QKeyEvent* event) {
    if (!input_) {
        event->ignore();
        return;
    }
    event->accept();
    // Some systems pair every repeated press with a release; only the real release lets go.
    if (event->isAutoRepeat()) {
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        const EscapeState state = std::exchange(escape_, EscapeState::up);
        escapeTimer_.stop();
        if (state == EscapeState::taken) {
            return;
        }
        if (state == EscapeState::heldBack) {
            // A short press: the host's after all.
            input_(InputEventDto{.kind = QStringLiteral("key_down"), .code = escapeCode});
        }
    } else if (escape_ == EscapeState::heldBack) {
        sendHeldBackEscape();
    }
    if (const auto code = keyCode(*event)) {
        input_(InputEventDto{.kind = QStringLiteral("key_up"), .code = *code});
    }
}

void registerScreenView() {
    static const int registered = qmlRegisterType<ScreenView>("Varnik.Screen", 1, 0, "ScreenView");
    Q_UNUSED(registered);
}

}  // namespace varnik::app
