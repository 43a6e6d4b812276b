#pragma once
// The app module's entry point for the runner.

#include <QString>
#include <QStringList>

#include <expected>
#include <memory>

class QQuickWindow;

#if defined(_WIN32)
#if defined(VARNIK_APP_BUILD)
#define VARNIK_APP_EXPORT __declspec(dllexport)
#else
#define VARNIK_APP_EXPORT __declspec(dllimport)
#endif
#else
#define VARNIK_APP_EXPORT __attribute__((visibility("default")))
#endif

namespace varnik::app {

// The running app: the core binding, the providers and the QML engine with the main window.
// Destroying it tears the window down before the objects the window uses.
class VARNIK_APP_EXPORT App {
  public:
    virtual ~App() = default;
    // The main window.
    virtual QQuickWindow* window() const = 0;
};

// Loads and checks the core library, wires the providers and loads the main window. `arguments`
// are the program's own, program name first. Fails with a sentence for the user when the core
// library cannot be used; nothing is shown then.
VARNIK_APP_EXPORT std::expected<std::unique_ptr<App>, QString> buildApp(
    const QStringList& arguments);

}  // namespace varnik::app
