#include "window_theme_windows.hpp"

#include <dwmapi.h>

namespace varnik::runner {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE, by number: older SDK headers, mingw-w64's among them, do not
// name it. Windows 10 20H1 and later honour it.
constexpr DWORD useImmersiveDarkMode = 20;

}  // namespace

void applyTitleBarTheme(HWND window) {
    DWORD appsUseLightTheme = 0;
    DWORD size = sizeof(appsUseLightTheme);
    const LSTATUS read = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &appsUseLightTheme, &size);
    if (read != ERROR_SUCCESS) {
        return;
    }
    const BOOL dark = appsUseLightTheme == 0 ? TRUE : FALSE;
    // Fails harmlessly on systems that do not know the attribute: the title bar stays as it is.
    DwmSetWindowAttribute(window, useImmersiveDarkMode, &dark, sizeof(dark));
}

}  // namespace varnik::runner
