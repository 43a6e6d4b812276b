/*
 * Loads three bundled font files and makes their family the application's default font, stopping
 * at the first file that fails and leaving the default font untouched in that case.
 */
#include "core/l10n/typeface.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace varnik::app {

std::expected<QString, QString> installBundledTypeface() {
    static constexpr const char* faces[] = {
        ":/fonts/Vazirmatn-Regular.ttf",
        ":/fonts/Vazirmatn-Medium.ttf",
        ":/fonts/Vazirmatn-Bold.ttf",
    };
    QString family;
    for (const char* face : faces) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(face));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        // addApplicationFont returns -1 on failure, and the family list for that id is empty.
        if (id < 0 || families.isEmpty()) {
            return std::unexpected(
                QStringLiteral("The typeface %1 could not be loaded.").arg(QLatin1String(face)));
        }
        family = families.front();
    }
    // Starting from a copy of the current default keeps its size and other settings; only the
    // family changes.
    QFont font = QGuiApplication::font();
    font.setFamily(family);
    QGuiApplication::setFont(font);
    return family;
}

}  // namespace varnik::app
