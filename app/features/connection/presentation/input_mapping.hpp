#pragma once
// How the screen view turns the viewer's pointer, wheel and keys into the numbers of an input
// event. Plain functions, so the mapping can be checked without a window.

#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <optional>

namespace varnik::app {

// The pointer's place as fractions (0…1) of `picture`, the rectangle the host's screen is drawn
// in, in view coordinates. A pointer outside it (on a letterbox bar) lands on the nearest edge of
// the host's screen. With no picture (an empty rectangle) nothing is known of the host's
// screen, and the pointer is placed by `viewSize` instead.
QPointF pointerFraction(QPointF position, QRectF picture, QSizeF viewSize);

// The button number of an event from the buttons it reports held: primary 0, else secondary 1,
// else middle 2, else 0.
std::uint8_t buttonNumber(Qt::MouseButtons buttons);

// The scroll amount in wheel notches: x positive to the right, y positive away from the user.
// `pixelDelta` is used when the device reports one (touchpads); `angleDelta` otherwise.
QPointF scrollNotches(QPoint pixelDelta, QPoint angleDelta);

// Bits of a key code above its virtual key. The host reads the low 16 bits as the virtual key, so
// one that does not know these bits still presses that virtual key.
// The code names the key at the virtual key's place on a US keyboard rather than a character:
// the host presses the key at that place and types what its own layout gives there.
inline constexpr std::uint32_t keyAtPlaceBit = 0x0100'0000;
// The keypad's twin of the virtual key: keypad Enter is Enter with this bit.
inline constexpr std::uint32_t keyExtendedBit = 0x0200'0000;

// The Windows virtual-key code of a Qt key, or none for a key the host is not sent.
std::optional<std::uint32_t> virtualKeyCode(int qtKey);

// The code of a keypad key (Qt reports those with the keypad modifier): digits, decimal point,
// the four operators and Enter; none for the keypad's other keys (Home, arrows and the like with
// Num Lock off), which are the keys they name.
std::optional<std::uint32_t> keypadKeyCode(int qtKey);

// How a platform names a key's place on the keyboard: Windows by its virtual-key code, which
// for the letter and digit keys is the Latin letter or digit whatever the layout, or by its scan
// code (characterKeyAt); X11 and Wayland by the XKB key code of its position (the Linux input
// code plus 8).
enum class KeyPositionKind { windowsVirtualKey, xkbKeyCode };

// The letter or digit key at a key's place on the keyboard, as a Windows virtual-key code, or
// none when the place holds no letter or digit of the common US arrangement. With a layout
// whose letters are not Latin (Persian, say) the key itself names a letter outside the table;
// its place still tells which key was pressed, and the host's own layout gives it meaning.
std::optional<std::uint32_t> letterOrDigitAt(KeyPositionKind kind, std::uint32_t nativeScanCode,
                                             std::uint32_t nativeVirtualKey);

// The character key at a key's place on the keyboard (letters, digits, the punctuation keys of
// the main block and the extra key of ISO keyboards), as the virtual key at that place on a US
// keyboard with keyAtPlaceBit; none for any other place. X11 and Wayland name the place by the
// XKB key code, Windows by the scan code (`nativeScanCode` both).
std::optional<std::uint32_t> characterKeyAt(KeyPositionKind kind, std::uint32_t nativeScanCode);

// The code a key event sends, or none: a keypad key as keypadKeyCode, a character key by its
// place (so a Persian or German layout on the viewer sends the key that was pressed), any other
// key by what it names (virtualKeyCode).
std::optional<std::uint32_t> keyEventCode(int qtKey, Qt::KeyboardModifiers modifiers,
                                          KeyPositionKind kind, std::uint32_t nativeScanCode);

// Where a picture of `picture` size is drawn in a view of `view` size: as large as fits, aspect
// ratio kept, centred. Empty when either size is empty.
QRectF letterboxRect(QSizeF picture, QSizeF view);

// How the screen view scales the host's picture.
enum class ScaleMode {
    fit,         // as large as fits, aspect ratio kept, centred (letterboxed)
    actualSize,  // one picture pixel to one device pixel, scrolled where larger than the view
};

// The largest scroll offset at actual size: how far the picture (in logical pixels) overhangs
// the view on each axis, 0 where it fits.
QPointF maxScroll(QSizeF picture, QSizeF view);

// Where a picture of `picture` size (logical pixels at actual size) is drawn in a view of `view`
// size. Fit: letterboxRect. Actual size: at its own size, centred on an axis where it is smaller
// than the view, otherwise moved up and left by `scroll`, clamped to 0…maxScroll. Empty when
// either size is empty.
QRectF pictureRect(QSizeF picture, QSizeF view, ScaleMode mode, QPointF scroll);

}  // namespace varnik::app
