#pragma once
// The app's languages and the catalogue of the current one.

#include <QString>
#include <QStringList>
#include <QTranslator>

#include <expected>
#include <memory>

namespace varnik::app {

// English is the source language; the app runs in Persian unless told otherwise.
enum class Language { en, fa };

// The language the program's arguments ask for with "--language en" or "--language=en"
// ("fa" likewise); Persian when they name none or one the app does not have.
Language languageFromArguments(const QStringList& arguments);

Qt::LayoutDirection layoutDirection(Language language);
QString languageCode(Language language);

// Installs the app's catalogue of one language, and Qt's own catalogue of that language for the
// toolkit's built-in texts when the system has it. Switching replaces both.
class Localisation {
  public:
    Localisation() = default;
    ~Localisation();
    Localisation(const Localisation&) = delete;
    Localisation& operator=(const Localisation&) = delete;

    // Fails when the app's catalogue cannot be loaded (a broken build).
    std::expected<void, QString> use(Language language);
    Language language() const { return language_; }

  private:
    void removeInstalled();

    Language language_ = Language::fa;
    std::unique_ptr<QTranslator> app_;
    std::unique_ptr<QTranslator> toolkit_;
};

}  // namespace varnik::app
