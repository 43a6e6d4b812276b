#include "core/qml/required_modules.hpp"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace varnik::app {

namespace {

// Files of modules that Qt compiles only on first use, by the URL it loads them from (the
// module's plugin registers that resource), with the module the app imports to use them.
struct OnDemand {
    const char* importedModule;
    const char* module;
    const char* file;
};
constexpr OnDemand onDemand[] = {
    {"QtQuick.Dialogs", "QtQuick.Dialogs.quickimpl",
     "qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/FileDialog.qml"},
};

// Qt's reasons why `component` did not compile, in one line.
QString reasons(const QQmlComponent& component) {
    QStringList lines;
    for (const QQmlError& error : component.errors()) {
        lines << error.toString();
    }
    return lines.join(QStringLiteral("; "));
}

}  // namespace

QStringList importedQmlModules(const QDir& dir) {
    // `import Name`, `import Name 2.15`, `import Name as Alias`; a quoted folder does not match.
    static const QRegularExpression importLine(
        QStringLiteral("^\\s*import\\s+([A-Za-z_][A-Za-z0-9_]*(?:\\.[A-Za-z_][A-Za-z0-9_]*)*)"),
        QRegularExpression::MultilineOption);
    QSet<QString> modules;
    const auto files = dir.entryList({QStringLiteral("*.qml")}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString text = QString::fromUtf8(file.readAll());
        auto matches = importLine.globalMatch(text);
        while (matches.hasNext()) {
            modules.insert(matches.next().captured(1));
        }
    }
    QStringList sorted(modules.begin(), modules.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

QList<QmlRequirement> qmlRequirements(const QDir& dir) {
    QList<QmlRequirement> requirements;
    const QStringList modules = importedQmlModules(dir);
    for (const QString& module : modules) {
        requirements.append({module, QString()});
    }
    for (const OnDemand& part : onDemand) {
        if (modules.contains(QLatin1String(part.importedModule))) {
            requirements.append(
                {QString::fromLatin1(part.module), QString::fromLatin1(part.file)});
        }
    }
    return requirements;
}

std::expected<void, QString> checkQmlRequirements(QQmlEngine& engine,
                                                  const QList<QmlRequirement>& requirements) {
    const auto missing = [](const QmlRequirement& requirement, const QString& why) {
        return std::unexpected(
            QStringLiteral("The Qt Quick module %1 that the app needs could not be loaded (%2). "
                           "Install it and start the app again.")
                .arg(requirement.module, why));
    };
    for (const QmlRequirement& requirement : requirements) {
        // Local URLs only: the components compile now, not in a later turn of the event loop.
        QQmlComponent importing(&engine);
        importing.setData("import QtQml\nimport " + requirement.module.toUtf8() +
                              "\nQtObject {}\n",
                          QUrl(QStringLiteral("qrc:/varnik-required-module.qml")));
        if (!importing.isReady()) {
            return missing(requirement, reasons(importing));
        }
        if (requirement.file.isEmpty()) {
            continue;
        }
        QQmlComponent file(&engine, QUrl(requirement.file));
        if (!file.isReady()) {
            return missing(requirement, reasons(file));
        }
    }
    return {};
}

}  // namespace varnik::app
