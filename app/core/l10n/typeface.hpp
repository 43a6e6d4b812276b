#pragma once
// The app's own typeface. Vazirmatn draws Persian well on every platform (and Latin to match),
// so the app does not depend on which fonts a machine happens to have.

#include <QString>

#include <expected>

namespace varnik::app {

// Registers the bundled Vazirmatn faces with the font database and makes the family the
// application's default font. Fails with a sentence naming the face that could not be read (a
// broken build). Call after the QGuiApplication exists and before any window is created.
std::expected<QString, QString> installBundledTypeface();

}  // namespace varnik::app
