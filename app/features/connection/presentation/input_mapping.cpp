#include "features/connection/presentation/input_mapping.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace varnik::app {

QPointF pointerFraction(QPointF position, QRectF picture, QSizeF viewSize) {
    const QRectF area = picture.isEmpty() ? QRectF(QPointF(0, 0), viewSize) : picture;
    const auto fraction = [](qreal at, qreal length) {
        return length > 0 ? std::clamp(at / length, 0.0, 1.0) : 0.0;
    };
    return {fraction(position.x() - area.x(), area.width()),
            fraction(position.y() - area.y(), area.height())};
}

std::uint8_t buttonNumber(Qt::MouseButtons buttons) {
    if (buttons & Qt::LeftButton) {
        return 0;
    }
    if (buttons & Qt::RightButton) {
        return 1;
    }
    if (buttons & Qt::MiddleButton) {
        return 2;
    }
    return 0;
}

QPointF scrollNotches(QPoint pixelDelta, QPoint angleDelta) {
    // The scroll delta in logical pixels, positive when the content would move right and down
    // (toward the user). Qt's deltas have the opposite sense: positive when the wheel turns away
    // from the user, or is tilted to the left. A plain wheel reports no pixel delta, only its
    // angle, in eighths of a degree with 120 to a notch; a notch counts as 100 logical pixels so
    // that one notch of the viewer's wheel is one notch on the host.
    const QPointF pixels =
        !pixelDelta.isNull() ? QPointF(pixelDelta) : QPointF(angleDelta) * (100.0 / 120.0);
    const QPointF scrollDelta = -pixels;
    return {scrollDelta.x() / 100.0, -scrollDelta.y() / 100.0};
}

std::optional<std::uint32_t> virtualKeyCode(int qtKey) {
    // Letters and digits: Qt's key numbers are their upper-case ASCII codes, as are Windows'.
    // Keypad digits arrive as the digit keys.
    if ((qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) || (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)) {
        return std::uint32_t(qtKey);
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) {
        return std::uint32_t(112 + (qtKey - Qt::Key_F1));
    }
    // Only the side-less modifiers: Qt names the Windows key Meta; Super_L and Super_R (its name
    // under X11) are side-specific and stay out.
    static constexpr std::pair<int, std::uint32_t> named[] = {
        {Qt::Key_Space, 32},
        {Qt::Key_Return, 13},
        {Qt::Key_Backspace, 8},
        {Qt::Key_Tab, 9},
        // Shift+Tab is still the Tab key; Qt reports it as Backtab.
        {Qt::Key_Backtab, 9},
        {Qt::Key_Escape, 27},
        {Qt::Key_Delete, 46},
        {Qt::Key_Left, 37},
        {Qt::Key_Up, 38},
        {Qt::Key_Right, 39},
        {Qt::Key_Down, 40},
        {Qt::Key_Home, 36},
        {Qt::Key_End, 35},
        {Qt::Key_PageUp, 33},
        {Qt::Key_PageDown, 34},
        {Qt::Key_Shift, 16},
        {Qt::Key_Control, 17},
        {Qt::Key_Alt, 18},
        {Qt::Key_Meta, 91},
    };
    const auto* found = std::find_if(std::begin(named), std::end(named),
                                     [qtKey](const auto& entry) { return entry.first == qtKey; });
    if (found == std::end(named)) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::uint32_t> letterOrDigitAt(KeyPositionKind kind, std::uint32_t nativeScanCode,
                                             std::uint32_t nativeVirtualKey) {
    if (kind == KeyPositionKind::windowsVirtualKey) {
        if ((nativeVirtualKey >= 'A' && nativeVirtualKey <= 'Z') ||
            (nativeVirtualKey >= '0' && nativeVirtualKey <= '9')) {
            return nativeVirtualKey;
        }
        return std::nullopt;
    }
    // The four rows of the main block as XKB numbers them: each row's first key code and its
    // keys from left to right.
    static constexpr std::pair<std::uint32_t, std::string_view> rows[] = {
        {10, "1234567890"},
        {24, "QWERTYUIOP"},
        {38, "ASDFGHJKL"},
        {52, "ZXCVBNM"},
    };
    for (const auto& [first, keys] : rows) {
        if (nativeScanCode >= first && nativeScanCode < first + keys.size()) {
            return std::uint32_t(keys[nativeScanCode - first]);
        }
    }
    return std::nullopt;
}

QRectF letterboxRect(QSizeF picture, QSizeF view) {
    if (picture.isEmpty() || view.isEmpty()) {
        return {};
    }
    const QSizeF fitted = picture.scaled(view, Qt::KeepAspectRatio);
    return {QPointF((view.width() - fitted.width()) / 2, (view.height() - fitted.height()) / 2),
            fitted};
}

QPointF maxScroll(QSizeF picture, QSizeF view) {
    return {std::max(0.0, picture.width() - view.width()),
            std::max(0.0, picture.height() - view.height())};
}

QRectF pictureRect(QSizeF picture, QSizeF view, ScaleMode mode, QPointF scroll) {
    if (mode == ScaleMode::fit) {
        return letterboxRect(picture, view);
    }
    if (picture.isEmpty() || view.isEmpty()) {
        return {};
    }
    const QPointF most = maxScroll(picture, view);
    // Centred where it fits, scrolled where it overhangs.
    const auto place = [](qreal length, qreal room, qreal offset, qreal limit) {
        return length <= room ? (room - length) / 2 : -std::clamp(offset, 0.0, limit);
    };
    return {QPointF(place(picture.width(), view.width(), scroll.x(), most.x()),
                    place(picture.height(), view.height(), scroll.y(), most.y())),
            picture};
}

}  // namespace varnik::app
