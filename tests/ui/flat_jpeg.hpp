#pragma once
// A JPEG of one flat colour, as the screen tests feed the canvas tiles.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

namespace varnik::app::testing {

// Quality 100; empty if Qt could not encode it (a test then sees its tile missing).
inline QByteArray flatJpeg(QSize size, QColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", 100)) {
        return {};
    }
    return bytes;
}

}  // namespace varnik::app::testing
