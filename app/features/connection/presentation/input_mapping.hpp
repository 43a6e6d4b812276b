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

// The pointer's place as fractions (0…1) of the view's width and height. The whole view counts,
// letterbox bars included, so a pointer on a bar lands on the nearest edge of the host's screen.
QPointF pointerFraction(QPointF position, QSizeF viewSize);

// The button number of an event from the buttons it reports held: primary 0, else secondary 1,
// else middle 2, else 0.
std::uint8_t buttonNumber(Qt::MouseButtons buttons);

// The scroll amount in wheel notches: x positive to the right, y positive away from the user.
// `pixelDelta` is used when the device reports one (touchpads); `angleDelta` otherwise.
QPointF scrollNotches(QPoint pixelDelta, QPoint angleDelta);

// The Windows virtual-key code of a Qt key, or none for a key the host is not sent.
std::optional<std::uint32_t> virtualKeyCode(int qtKey);

// How a platform names a key's place on the keyboard: Windows by its virtual-key code, which
// for the letter and digit keys is the Latin letter or digit whatever the layout; X11 and
// Wayland by the XKB key code of its position (the Linux input code plus 8).
enum class KeyPositionKind { windowsVirtualKey, xkbKeyCode };

// The letter or digit key at a key's place on the keyboard, as a Windows virtual-key code, or
// none when the place holds no letter or digit of the common US arrangement. With a layout
// whose letters are not Latin (Persian, say) the key itself names a letter outside the table;
// its place still tells which key was pressed, and the host's own layout gives it meaning.
std::optional<std::uint32_t> letterOrDigitAt(KeyPositionKind kind, std::uint32_t nativeScanCode,
                                             std::uint32_t nativeVirtualKey);

// Where a picture of `picture` size is drawn in a view of `view` size: as large as fits, aspect
// ratio kept, centred. Empty when either size is empty.
QRectF letterboxRect(QSizeF picture, QSizeF view);

}  // namespace varnik::app
