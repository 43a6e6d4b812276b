#include "features/connection/presentation/input_mapping.hpp"

#include <QChar>
#include <algorithm>
#include <initializer_list>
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
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) {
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
        // Keys named the same whatever the side: the Windows keys by side, as X11 names them.
        {Qt::Key_Super_L, 0x5B},
        {Qt::Key_Super_R, 0x5C},
        {Qt::Key_Menu, 0x5D},
        {Qt::Key_Insert, 0x2D},
        {Qt::Key_CapsLock, 0x14},
        {Qt::Key_NumLock, 0x90},
        {Qt::Key_ScrollLock, 0x91},
        {Qt::Key_Pause, 0x13},
        {Qt::Key_Print, 0x2C},
        {Qt::Key_Enter, 0x0D | keyExtendedBit},
        // Punctuation as a US layout has it, for key events that do not tell their place.
        {Qt::Key_Semicolon, 0xBA},
        {Qt::Key_Equal, 0xBB},
        {Qt::Key_Comma, 0xBC},
        {Qt::Key_Minus, 0xBD},
        {Qt::Key_Period, 0xBE},
        {Qt::Key_Slash, 0xBF},
        {Qt::Key_QuoteLeft, 0xC0},
        {Qt::Key_BracketLeft, 0xDB},
        {Qt::Key_Backslash, 0xDC},
        {Qt::Key_BracketRight, 0xDD},
        {Qt::Key_Apostrophe, 0xDE},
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

std::optional<std::uint32_t> keypadKeyCode(int qtKey) {
    // Digits of any script: some layouts put their own digits on the keypad.
    if (qtKey > 0 && qtKey < 0x10000) {
        if (const int digit = QChar(char16_t(qtKey)).digitValue(); digit >= 0) {
            return std::uint32_t(0x60 + digit);  // VK_NUMPAD0…9
        }
    }
    static constexpr std::pair<int, std::uint32_t> keypad[] = {
        {Qt::Key_Asterisk, 0x6A}, {Qt::Key_Plus, 0x6B},   {Qt::Key_Minus, 0x6D},
        {Qt::Key_Period, 0x6E},   {Qt::Key_Comma, 0x6E},  {Qt::Key_Slash, 0x6F},
        {Qt::Key_Enter, 0x0D | keyExtendedBit},           {Qt::Key_Return, 0x0D | keyExtendedBit},
    };
    const auto* found = std::find_if(std::begin(keypad), std::end(keypad),
                                     [qtKey](const auto& entry) { return entry.first == qtKey; });
    if (found == std::end(keypad)) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::uint32_t> characterKeyAt(KeyPositionKind kind, std::uint32_t nativeScanCode) {
    // The character keys by their Linux input code, which is also their scan code on Windows
    // (none of them is an extended key there); XKB numbers them 8 higher.
    struct Run {
        std::uint32_t first;
        std::initializer_list<std::uint32_t> keys;
    };
    static const Run runs[] = {
        {2, {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 0xBD, 0xBB}},
        {16, {'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', 0xDB, 0xDD}},
        {30, {'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L', 0xBA, 0xDE, 0xC0}},
        {43, {0xDC, 'Z', 'X', 'C', 'V', 'B', 'N', 'M', 0xBC, 0xBE, 0xBF}},
        {86, {0xE2}},  // the extra key of ISO keyboards, beside the left Shift
    };
    const std::uint32_t offset = kind == KeyPositionKind::xkbKeyCode ? 8 : 0;
    if (nativeScanCode < offset) {
        return std::nullopt;
    }
    const std::uint32_t code = nativeScanCode - offset;
    for (const auto& run : runs) {
        if (code >= run.first && code < run.first + run.keys.size()) {
            return *(run.keys.begin() + (code - run.first)) | keyAtPlaceBit;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> keyEventCode(int qtKey, Qt::KeyboardModifiers modifiers,
                                          KeyPositionKind kind, std::uint32_t nativeScanCode) {
    if (modifiers & Qt::KeypadModifier) {
        if (const auto code = keypadKeyCode(qtKey)) {
            return code;
        }
    }
    if (const auto code = characterKeyAt(kind, nativeScanCode)) {
        return code;
    }
    return virtualKeyCode(qtKey);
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
