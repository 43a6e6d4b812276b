#pragma once
// What the host chose on the approval card and keeps for its next sessions (whether its sound is
// shared), read from and written to the user's settings. UI thread only.

#include <QObject>
#include <QSettings>

#include <memory>

namespace varnik::app {

class HostChoices : public QObject {
    Q_OBJECT
    // The host's sound goes to the viewer while the screen is shared; on until chosen otherwise.
    Q_PROPERTY(bool shareSound READ shareSound WRITE setShareSound NOTIFY changed)

  public:
    // `settings`: where the choices are kept (the user's settings in the app, a file of their own
    // in tests).
    explicit HostChoices(std::unique_ptr<QSettings> settings, QObject* parent = nullptr);

    // The user's settings of the app.
    static std::unique_ptr<QSettings> userSettings();

    bool shareSound() const;
    void setShareSound(bool share);

  signals:
    void changed();

  private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace varnik::app
