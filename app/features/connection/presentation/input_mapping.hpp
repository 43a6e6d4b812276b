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

// Where a picture of `picture` size is drawn in a view of `view` size: as large as fits, aspect
// ratio kept, centred. Empty when either size is empty.
QRectF letterboxRect(QSizeF picture, QSizeF view);

}  // namespace varnik::app
