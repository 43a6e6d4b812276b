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
    // What the approval card grants besides the view, as the host last approved: control and
    // file transfers until chosen otherwise, the clipboard only once chosen.
    Q_PROPERTY(bool allowControl READ allowControl NOTIFY changed)
    Q_PROPERTY(bool shareClipboard READ shareClipboard NOTIFY changed)
    Q_PROPERTY(bool allowFiles READ allowFiles NOTIFY changed)

  public:
    // `settings`: where the choices are kept (the user's settings in the app, a file of their own
    // in tests).
    explicit HostChoices(std::unique_ptr<QSettings> settings, QObject* parent = nullptr);

    // The user's settings of the app.
    static std::unique_ptr<QSettings> userSettings();

    bool shareSound() const;
    void setShareSound(bool share);

    bool allowControl() const;
    bool shareClipboard() const;
    bool allowFiles() const;
    // Keeps the grant of an approval as the next approval card's choice.
    Q_INVOKABLE void rememberGrant(bool allowControl, bool shareClipboard, bool allowFiles);

  signals:
    void changed();

  private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace varnik::app
