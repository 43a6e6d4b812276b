// The start-up check of the QML modules the app needs: which modules the screens import, that
// a module that is not there is named in the error, and the real program on a machine whose Qt
// lacks Qt.labs.folderlistmodel (which only the file dialog needs, when it opens): it must stop
// at start with a sentence naming the module and exit status 1 instead of crashing later.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <string>

#include "core/qml/required_modules.hpp"
#include "features/connection/presentation/screen_view.hpp"
#include "gui_test_support.hpp"

namespace varnik::app {
namespace {

void write(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text);
}

TEST(QmlRequirements, ImportsAreReadByModuleNameOnly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    write(dir.filePath(QStringLiteral("A.qml")),
          "import QtQuick\n"
          "import QtQuick.Controls 2.15 as C\n"
          "  import Qt.labs.folderlistmodel\n"
          "import \"../shared\"\n"
          "import \"Helper.js\" as Helper\n"
          "Item { property string s: \"import Not.AModule\" }\n");
    write(dir.filePath(QStringLiteral("B.qml")), "import QtQuick\nimport Varnik.Screen\nItem {}\n");
    // Not a QML file: not read.
    write(dir.filePath(QStringLiteral("C.js")), "import Some.Module\n");

    EXPECT_EQ(importedQmlModules(QDir(dir.path())),
              (QStringList{"Qt.labs.folderlistmodel", "QtQuick", "QtQuick.Controls",
                           "Varnik.Screen"}));
}

TEST(QmlRequirements, TheAppsScreensNeedTheFileDialogsImplementation) {
    const auto requirements = qmlRequirements(QDir(QStringLiteral(VARNIK_QML_DIR)));
    for (const QmlRequirement& expected : {
             QmlRequirement{"QtQuick", ""},
             QmlRequirement{"QtQuick.Controls.Material", ""},
             QmlRequirement{"QtQuick.Dialogs", ""},
             QmlRequirement{"QtQuick.Layouts", ""},
             QmlRequirement{"Varnik.Screen", ""},
             // Opening "Send file"'s dialog compiles this, and with it Qt.labs.folderlistmodel.
             QmlRequirement{
                 "QtQuick.Dialogs.quickimpl",
                 "qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/FileDialog.qml"},
         }) {
        EXPECT_TRUE(requirements.contains(expected))
            << expected.module.toStdString() << " " << expected.file.toStdString();
    }
}

TEST(QmlRequirements, CheckLoadsWhatIsInstalledAndNamesWhatIsNot) {
    testing::guiApplication();
    registerScreenView();
    const auto installed = qmlRequirements(QDir(QStringLiteral(VARNIK_QML_DIR)));

    struct Case {
        const char* name;
        QList<QmlRequirement> requirements;
        const char* missing;  // null: the check passes
    };
    const Case cases[] = {
        {"the app's own", installed, nullptr},
        {"a module nobody installed",
         installed + QList<QmlRequirement>{{"Varnik.NotInstalled", ""}}, "Varnik.NotInstalled"},
        {"a file the module does not have",
         {{"QtQuick", ""},
          {"QtQuick.Dialogs.quickimpl",
           "qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/NoSuchDialog.qml"}},
         "NoSuchDialog.qml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQmlEngine engine;
        const auto checked = checkQmlRequirements(engine, c.requirements);
        if (c.missing == nullptr) {
            EXPECT_TRUE(checked) << checked.error().toStdString();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_TRUE(checked.error().contains(QLatin1String(c.missing)))
                << checked.error().toStdString();
        }
    }
}

// A copy of `from` made of symbolic links, without the entry at the relative path `left_out`.
bool mirrorWithout(const QDir& from, const QString& to, const QString& left_out) {
    if (!QDir().mkpath(to)) {
        return false;
    }
    const QString first = left_out.section(QLatin1Char('/'), 0, 0);
    const QString rest = left_out.section(QLatin1Char('/'), 1);
    const auto entries = from.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& entry : entries) {
        const QString target = QDir(to).filePath(entry);
        if (entry == first) {
            if (!rest.isEmpty() &&
                !mirrorWithout(QDir(from.filePath(entry)), target, rest)) {
                return false;
            }
            continue;
        }
        if (!QFile::link(from.filePath(entry), target)) {
            return false;
        }
    }
    return true;
}

// The runner, copied next to a qt.conf that puts Qt where it is, except for its QML modules: a
// copy of them without Qt.labs.folderlistmodel.
TEST(QmlRequirements, TheProgramStopsWithTheMissingModulesNameInsteadOfCrashing) {
    testing::guiApplication();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString qml = dir.filePath(QStringLiteral("qml"));
    ASSERT_TRUE(mirrorWithout(QDir(QLibraryInfo::path(QLibraryInfo::QmlImportsPath)), qml,
                              QStringLiteral("Qt/labs/folderlistmodel")));
    ASSERT_FALSE(QFile::exists(qml + QStringLiteral("/Qt/labs/folderlistmodel")));
    ASSERT_TRUE(QFile::exists(qml + QStringLiteral("/QtQuick/Dialogs")));

    const QString program = dir.filePath(QStringLiteral("varnik"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VARNIK_RUNNER), program));
    const std::pair<const char*, QLibraryInfo::LibraryPath> paths[] = {
        {"Prefix", QLibraryInfo::PrefixPath},
        {"Libraries", QLibraryInfo::LibrariesPath},
        {"LibraryExecutables", QLibraryInfo::LibraryExecutablesPath},
        {"Binaries", QLibraryInfo::BinariesPath},
        {"Plugins", QLibraryInfo::PluginsPath},
        {"Data", QLibraryInfo::DataPath},
        {"ArchData", QLibraryInfo::ArchDataPath},
        {"Translations", QLibraryInfo::TranslationsPath},
        {"Settings", QLibraryInfo::SettingsPath},
    };
    QByteArray conf = "[Paths]\n";
    for (const auto& [key, path] : paths) {
        conf += QByteArray(key) + '=' + QLibraryInfo::path(path).toUtf8() + '\n';
    }
    conf += "QmlImports=" + qml.toUtf8() + '\n';
    write(dir.filePath(QStringLiteral("qt.conf")), conf);

    QProcess process;
    process.setProgram(program);
    process.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The copy is away from its build: it is told where this build's core library is.
    env.insert(QStringLiteral("VARNIK_CORE_LIBRARY"), QStringLiteral(VARNIK_FFI_PATH));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.remove(QStringLiteral("QML_IMPORT_PATH"));
    env.remove(QStringLiteral("QML2_IMPORT_PATH"));
    // Qt's and fontconfig's start-up allocations stay until exit; only the exit status counts.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    process.setProcessEnvironment(env);
    process.start();
    ASSERT_TRUE(process.waitForStarted());
    // Generous: a sanitized start on a loaded machine. A program that did not stop keeps
    // running with its window up and is killed here.
    const bool stopped = process.waitForFinished(90'000);
    if (!stopped) {
        process.kill();
        process.waitForFinished();
    }
    const std::string errors = process.readAllStandardError().toStdString();
    ASSERT_TRUE(stopped) << "the program kept running without the module; stderr:\n" << errors;
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(process.exitCode(), 1) << errors;
    EXPECT_NE(errors.find("Qt.labs.folderlistmodel"), std::string::npos) << errors;
}

}  // namespace
}  // namespace varnik::app
