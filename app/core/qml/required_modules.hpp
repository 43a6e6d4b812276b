#pragma once
// The QML modules the app needs, checked once at start-up: a module that is missing from the
// machine must stop the app with a sentence naming it, not fail later while a screen or a dialog
// is being built (Qt Quick Dialogs' own file dialog, for one, crashes when its implementation
// cannot load).

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

#include <expected>

class QQmlEngine;

namespace varnik::app {

// One module to load. With `file`, that QML file of the module is compiled as well, as Qt
// compiles it when it is first used: a file's own imports are only resolved then.
struct QmlRequirement {
    QString module;
    QString file;  // a URL; empty: importing the module is enough
    friend bool operator==(const QmlRequirement&, const QmlRequirement&) = default;
};

// The modules the .qml files in `dir` import by name (`import QtQuick.Controls`), each once,
// sorted; imports of folders ("..."), which are files of the app itself, are left out.
QStringList importedQmlModules(const QDir& dir);

// What the app's QML files in `dir` need: every module they import and, for modules that load
// parts of themselves only on first use, those parts. Qt Quick Dialogs builds its non-native
// file dialog (QtQuick.Dialogs.quickimpl's FileDialog.qml, which imports
// Qt.labs.folderlistmodel) only when a dialog is opened.
QList<QmlRequirement> qmlRequirements(const QDir& dir);

// Loads each requirement into `engine`: a small component that imports the module, then the
// module's file if one is named. The first that fails gives a sentence for the user that names
// the module and Qt's reason.
std::expected<void, QString> checkQmlRequirements(QQmlEngine& engine,
                                                  const QList<QmlRequirement>& requirements);

}  // namespace varnik::app
