/*
 * Picks the interface language from the program arguments and keeps the matching translators
 * installed in the application object. The new catalogue is loaded before the old ones are taken
 * out, so a failed switch leaves the previous language working. The translators are owned here
 * while Qt holds plain pointers to them, so they are removed from the application before they are
 * destroyed.
 */
#include "core/l10n/localisation.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace varnik::app {

Language languageFromArguments(const QStringList& arguments) {
    QString value;
    // Starts at 1 to skip the program name. Later arguments overwrite earlier ones, so "--language
    // en --language=fa" gives fa; a final "--language" with no value after it is ignored.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--language") && i + 1 < arguments.size()) {
            value = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--language="))) {
            value = argument.mid(qsizetype(sizeof("--language=") - 1));
        }
    }
    return value == QLatin1String("en") ? Language::en : Language::fa;
}

Qt::LayoutDirection layoutDirection(Language language) {
    return language == Language::fa ? Qt::RightToLeft : Qt::LeftToRight;
}

QString languageCode(Language language) {
    return language == Language::fa ? QStringLiteral("fa") : QStringLiteral("en");
}

Localisation::~Localisation() {
    removeInstalled();
}

void Localisation::removeInstalled() {
    // Once the application object is gone, so is its list of translators.
    const bool installed = QCoreApplication::instance() != nullptr;
    for (auto* translator : {app_.get(), toolkit_.get()}) {
        if (installed && translator != nullptr) {
            QCoreApplication::removeTranslator(translator);
        }
    }
    app_.reset();
    toolkit_.reset();
}

std::expected<void, QString> Localisation::use(Language language) {
    auto app = std::make_unique<QTranslator>();
    const QString code = languageCode(language);
    // English needs its catalogue file as well; there is no fallback to the source texts here.
    if (!app->load(QStringLiteral(":/i18n/varnik_%1.qm").arg(code))) {
        return std::unexpected(QStringLiteral("The %1 texts of the app are missing.").arg(code));
    }
    auto toolkit = std::make_unique<QTranslator>();
    const bool haveToolkit = toolkit->load(QStringLiteral("qt_%1").arg(code),
                                           QLibraryInfo::path(QLibraryInfo::TranslationsPath));

    removeInstalled();
    app_ = std::move(app);
    QCoreApplication::installTranslator(app_.get());
    if (haveToolkit) {
        toolkit_ = std::move(toolkit);
        QCoreApplication::installTranslator(toolkit_.get());
    }
    language_ = language;
    return {};
}

}  // namespace varnik::app
