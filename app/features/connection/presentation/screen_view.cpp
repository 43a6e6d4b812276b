#include "features/connection/presentation/screen_view.hpp"

#include <QtQml/qqml.h>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRendererInterface>
#include <QSGTexture>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "features/connection/presentation/input_mapping.hpp"
#if defined(_WIN32)
#include "features/connection/presentation/windows/keyboard_hook_windows.hpp"
#endif

namespace varnik::app {

namespace {

// The code of a key event: a character key by its place on the keyboard, whatever the layout
// gives there; the keypad's keys and the other keys by what they name.
std::optional<std::uint32_t> keyCode(const QKeyEvent& event) {
#if defined(_WIN32)
    constexpr auto positions = KeyPositionKind::windowsVirtualKey;
#else
    constexpr auto positions = KeyPositionKind::xkbKeyCode;
#endif
    return keyEventCode(event.key(), event.modifiers(), positions, event.nativeScanCode());
}

// Escape's code in the input events (its Windows virtual-key code).
constexpr std::uint32_t escapeCode = 27;
// The picture as the scene graph draws it: an image node and, with OpenGL, the texture behind it,
// which this node owns. Render thread only.
class PictureNode final : public QSGNode {
  public:
    PictureNode(QQuickWindow* window, std::weak_ptr<const ScreenPicture> source)
        : source(std::move(source)), image(window->createImageNode()) {
        image->setFiltering(QSGTexture::Linear);
        appendChildNode(image);
    }
    ~PictureNode() override {
        // The node that draws the texture goes first, then the texture's wrapper, then the
        // texture itself.
        removeChildNode(image);
        delete image;
        texture.reset();
        if (glTexture != 0) {
            // Nodes go while the scene graph's context is current; without one the name cannot
            // be freed here.
            if (QOpenGLContext* context = QOpenGLContext::currentContext()) {
                context->functions()->glDeleteTextures(1, &glTexture);
            }
        }
    }
    PictureNode(const PictureNode&) = delete;
    PictureNode& operator=(const PictureNode&) = delete;

    // Which picture the texture shows; sequences count per picture.
    const std::weak_ptr<const ScreenPicture> source;
    QSGImageNode* const image;
    // Draws `next` from now on; the texture drawn so far goes.
    void show(QSGTexture* next) {
        image->setTexture(next);
        texture.reset(next);
    }

    std::uint64_t sequence = 0;  // the picture's sequence the texture holds
    bool hasTexture = false;
    std::unique_ptr<QSGTexture> texture;
    GLuint glTexture = 0;
    QSize glSize;
};

// The rows that `changed` touches, as [first, last] spans, merged where they meet.
std::vector<std::pair<int, int>> changedRows(const QRegion& changed, int height) {
    std::vector<std::pair<int, int>> spans;
    for (const QRect& rect : changed) {
        spans.emplace_back(std::max(rect.top(), 0), std::min(rect.bottom(), height - 1));
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto& span : spans) {
        if (span.first > span.second) {
            continue;
        }
        if (!merged.empty() && span.first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, span.second);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

// Brings the node's own OpenGL texture up to `picture`: the whole picture into a new texture
// when its size changed, else the changed rows only (whole rows: the rows of a picture lie one
// after the other, so no unpack row length is needed). False when OpenGL cannot be used here.
bool uploadToOpenGl(PictureNode& node, QQuickWindow& window, const QImage& picture,
                    const QRegion& changed) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context == nullptr || picture.bytesPerLine() != picture.width() * 4) {
        return false;
    }
    QOpenGLFunctions* gl = context->functions();
    GLint bound = 0;
    GLint alignment = 4;
    gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    gl->glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (node.glTexture == 0 || node.glSize != picture.size()) {
        if (node.glTexture == 0) {
            gl->glGenTextures(1, &node.glTexture);
        }
        gl->glBindTexture(GL_TEXTURE_2D, node.glTexture);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        const bool es2 = context->isOpenGLES() && context->format().majorVersion() < 3;
        gl->glTexImage2D(GL_TEXTURE_2D, 0, es2 ? GL_RGBA : GL_RGBA8, picture.width(),
                         picture.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, picture.constBits());
        node.glSize = picture.size();
        QSGTexture* wrapper = QNativeInterface::QSGOpenGLTexture::fromNative(
            node.glTexture, &window, picture.size(), QQuickWindow::TextureHasAlphaChannel);
        if (wrapper == nullptr) {
            node.glSize = QSize();
            gl->glBindTexture(GL_TEXTURE_2D, GLuint(bound));
            gl->glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
            return false;
        }
        node.show(wrapper);
    } else {
        gl->glBindTexture(GL_TEXTURE_2D, node.glTexture);
        for (const auto& [first, last] : changedRows(changed, picture.height())) {
            gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, picture.width(), last - first + 1,
                                GL_RGBA, GL_UNSIGNED_BYTE, picture.constScanLine(first));
        }
    }
    gl->glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    return true;
}

bool openGl(QQuickWindow& window) {
    return window.rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL &&
           QOpenGLContext::currentContext() != nullptr;
}

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    hoverTimer_.setSingleShot(true);
    hoverTimer_.setTimerType(Qt::PreciseTimer);
    connect(&hoverTimer_, &QTimer::timeout, this, [this] {
        // The timer may run ahead of the clock that paces the moves: then it waits on.
        const auto due = hoverMoves_.due();
        const auto now = clock_();
        if (due && now < *due) {
            hoverTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(*due - now));
            return;
        }
        flushHover();
    });
    // Given a parent in a window, the view was put into the scene before it was a ScreenView.
    watchSwaps();
}

ScreenView::~ScreenView() {
    disconnect(swapWatch_);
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
            picture_.reset();
            pictureSize_ = QSize();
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
    hoverTimer_.stop();
    hoverMoves_.reset();
    setAcceptedMouseButtons(input_ ? Qt::LeftButton | Qt::RightButton | Qt::MiddleButton
                                   : Qt::NoButton);
    setAcceptHoverEvents(bool(input_));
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
    if (change == ItemSceneChange) {
        watchSwaps();
    }
}

void ScreenView::watchSwaps() {
    if (watched_ == window()) {
        return;
    }
    disconnect(swapWatch_);
    if (watched_) {
        disconnect(watched_.data(), &QQuickWindow::frameSwapped, this, &ScreenView::swapped);
    }
    watched_ = window();
    if (!watched_) {
        return;
    }
    // On the render thread, right after the swap: only the shared record is touched there.
    swapWatch_ = connect(
        watched_.data(), &QQuickWindow::frameSwapped, watched_.data(),
        [swaps = swaps_] {
            swaps->swappedAt.store(steadyNow());
            swaps->swapped.store(swaps->drawn.load());
        },
        Qt::DirectConnection);
    connect(watched_.data(), &QQuickWindow::frameSwapped, this, &ScreenView::swapped,
            Qt::QueuedConnection);
}

void ScreenView::swapped() {
    const std::uint64_t sequence = swaps_->swapped.load();
    if (sequence != 0 && sequence != announced_) {
        announced_ = sequence;
        emit pictureShown(sequence, swaps_->swappedAt.load());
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
    const QSize before = pictureSize_;
    picture_ = canvas_ ? canvas_->picture() : nullptr;
    pictureSize_ = picture_ ? picture_->size() : QSize();
    if (pictureSize_ != before) {
        emit pictureSizeChanged();
        setScroll(scroll_);
    }
    update();
}

QSizeF ScreenView::pictureLogicalSize() const {
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return QSizeF(pictureSize_) / (ratio > 0 ? ratio : 1.0);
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
    auto* node = static_cast<PictureNode*>(old);
    const QRectF drawn = pictureRect();
    // Only the part inside the view is drawn: at actual size the picture may overhang it.
    const QRectF target = drawn.intersected(QRectF(QPointF(0, 0), size()));
    if (!picture_ || target.isEmpty()) {
        delete node;
        return nullptr;
    }
    if (node != nullptr && node->source.lock() != picture_) {
        delete node;
        node = nullptr;
    }
    if (node == nullptr) {
        node = new PictureNode(window(), picture_);
    }
    QSize shown;
    picture_->read(node->hasTexture ? node->sequence : 0,
                   [&](const QImage& picture, const QRegion& changed, std::uint64_t sequence) {
                       shown = picture.size();
                       if (picture.isNull() || (node->hasTexture && sequence == node->sequence)) {
                           return;
                       }
                       if (!openGl(*window()) ||
                           !uploadToOpenGl(*node, *window(), picture, changed)) {
                           // Shares the pixels: the worker's next paint copies them first.
                           node->show(window()->createTextureFromImage(picture));
                       }
                       node->hasTexture = true;
                       node->sequence = sequence;
                       node->image->markDirty(QSGNode::DirtyMaterial);
                   });
    if (!node->hasTexture || shown.isEmpty()) {
        // Cleared since the UI thread last looked: nothing to draw until it hears of it.
        delete node;
        return nullptr;
    }
    swaps_->drawn.store(node->sequence);
    const qreal sx = shown.width() / drawn.width();
    const qreal sy = shown.height() / drawn.height();
    node->image->setSourceRect(QRectF((target.x() - drawn.x()) * sx,
                                      (target.y() - drawn.y()) * sy, target.width() * sx,
                                      target.height() * sy));
    node->image->setRect(target);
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
    hoverTimer_.stop();
    if (!hoverMoves_.sendOther(at, clock_())) {
        return;
    }
    input_(InputEventDto{
        .kind = QStringLiteral("mouse_move"), .x = float(at.x()), .y = float(at.y())});
}

void ScreenView::hover(QPointF position) {
    const QRectF picture = pictureRect();
    const QRectF area = picture.isEmpty() ? QRectF(QPointF(0, 0), size()) : picture;
    const QPointF at = pointerFraction(position, picture, size());
    const auto now = clock_();
    if (const auto move = hoverMoves_.moved(at, area.contains(position), now)) {
        hoverTimer_.stop();
        input_(InputEventDto{
            .kind = QStringLiteral("mouse_move"), .x = float(move->x()), .y = float(move->y())});
        return;
    }
    if (const auto due = hoverMoves_.due(); due && !hoverTimer_.isActive()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
        hoverTimer_.start(std::max(wait, std::chrono::milliseconds(0)));
    }
}

void ScreenView::flushHover() {
    hoverTimer_.stop();
    if (!input_) {
        return;
    }
    if (const auto move = hoverMoves_.flush(clock_())) {
        input_(InputEventDto{
            .kind = QStringLiteral("mouse_move"), .x = float(move->x()), .y = float(move->y())});
    }
}

void ScreenView::hoverEnterEvent(QHoverEvent* event) {
    if (!input_) {
        event->ignore();
        return;
    }
    hover(event->position());
    event->accept();
}

void ScreenView::hoverMoveEvent(QHoverEvent* event) {
    if (!input_) {
        event->ignore();
        return;
    }
    hover(event->position());
    event->accept();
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
    // The wheel acts where the pointer is: a move held back goes first.
    flushHover();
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
