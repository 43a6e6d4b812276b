#pragma once
// Whether the system asks for dark colours, kept up to date while the app runs.
//
// Qt 6.4 has no colour-scheme notification and its Material style reads the system's choice
// only once. The platform theme does hand the system's palette to the application whenever the
// desktop's appearance changes, so the palette's window colour is what tells dark from light.

#include <QObject>
#include <QPalette>

namespace varnik::app {

// True when the palette's window colour is dark.
bool isDarkPalette(const QPalette& palette);

class SystemTheme final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

  public:
    // Watches the application's palette; needs the QGuiApplication, which it must not outlive.
    explicit SystemTheme(QObject* parent = nullptr);

    bool dark() const { return dark_; }

  signals:
    void darkChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void update();

    bool dark_ = false;
};

}  // namespace varnik::app
