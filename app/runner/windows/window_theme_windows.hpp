#pragma once
// The runner's Win32 piece that Qt does not do for it: the title bar in the user's light or dark
// theme. (Window size and position need nothing: Qt 6 is per-monitor DPI aware and scales the
// logical geometry by the monitor's DPI / 96 itself.) Plain Win32, no Qt, so that the cross build
// compiles it with mingw-w64 on its own.

#include <windows.h>

namespace varnik::runner {

// Gives `window` a dark title bar when the user's Windows apps use the dark theme ("Apps" in the
// colour settings) and a light one otherwise; leaves it unchanged when the setting cannot be
// read. Call it again when the colour settings change.
void applyTitleBarTheme(HWND window);

}  // namespace varnik::runner
