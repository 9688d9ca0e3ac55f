// Every QML file of the shipped app compiles with only the QML modules installed on this
// system (the import path is the app's own resources and Qt's QML folder, nothing of the
// build tree), and so does every module the app reaches through them: the files its
// qmldir lists, the modules it imports or depends on (not the optional ones) and its
// implementation modules (a subfolder named *impl, which its plug-in loads at run time,
// as QtQuick.Dialogs loads the dialogs of QtQuick.Dialogs.quickimpl). A module that is
// missing, or a file of it whose imports do not resolve, fails the check by name.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <utility>

#include "app/root/screen_modules.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

namespace qml_imports_check {

const QString kAppModules = QStringLiteral(":/qt-project.org/imports/Kivo");

// The module URIs a QML text imports (quoted folder imports left out).
QStringList importsOf(const QString& text) {
  static const QRegularExpression line(QStringLiteral(R"(^\s*import\s+([A-Za-z_][\w.]*))"),
                                       QRegularExpression::MultilineOption);
  QStringList out;
  for (auto it = line.globalMatch(text); it.hasNext();) out.append(it.next().captured(1));
  return out;
}

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A local path or a resource path as a URL the engine loads.
QUrl urlOf(const QString& path) {
  return path.startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + path) : QUrl::fromLocalFile(path);
}

class Walk {
 public:
  Walk() : system_(QLibraryInfo::path(QLibraryInfo::QmlImportsPath)) {
    engine_.setImportPathList({QStringLiteral("qrc:/qt-project.org/imports"), system_});
  }

  // Compiles the file and follows the modules it imports; problems are kept.
  void file(const QString& path) {
    if (!files_.contains(path)) {
      files_.insert(path);
      compile(urlOf(path), path);
      for (const QString& uri : importsOf(readAll(path))) module(uri, path);
    }
  }

  // The module, found in the app's resources or Qt's QML folder, then its files, imports
  // and implementation modules.
  void module(const QString& uri, const QString& by) {
    if (modules_.contains(uri)) return;
    modules_.insert(uri);
    if (uri == QLatin1String("Kivo") || uri.startsWith(QLatin1String("Kivo."))) return;  // the app's own, listed
    const QString relative = QString(uri).replace(QLatin1Char('.'), QLatin1Char('/'));
    const QString dir = system_ + QLatin1Char('/') + relative;
    // Loading the module loads its plug-in, which brings the resources its files may be in.
    QQmlComponent probe(&engine_);
    probe.setData(QStringLiteral("import QtQml\nimport %1\nQtObject {}\n").arg(uri).toUtf8(), QUrl());
    if (probe.isError()) {
      problems_.append(QStringLiteral("%1 (imported by %2): %3").arg(uri, by, probe.errorString().trimmed()));
      return;
    }
    // A module with no folder of its own is built into Qt's libraries.
    const QString qmldir = readAll(dir + QStringLiteral("/qmldir"));
    if (qmldir.isEmpty()) return;
    QString base = dir + QLatin1Char('/');
    QStringList files;
    QStringList follow;
    for (const QString& raw : qmldir.split(QLatin1Char('\n'))) {
      const QStringList w = raw.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (w.isEmpty()) continue;
      if (w[0] == QLatin1String("prefer") && w.size() > 1) base = w[1];
      if ((w[0] == QLatin1String("import") || w[0] == QLatin1String("depends")) && w.size() > 1) follow.append(w[1]);
      if (w[0] == QLatin1String("default") && w.size() > 2 && w[1] == QLatin1String("import")) follow.append(w[2]);
      // Type lines: [singleton|internal] Name [version] file.qml; style variants (+Style/) are left out.
      if (w.last().endsWith(QLatin1String(".qml")) && !w.last().contains(QLatin1Char('+'))) files.append(w.last());
    }
    for (const QString& f : std::as_const(files)) {
      const QString path = base + f;
      if (files_.contains(path)) continue;
      files_.insert(path);
      compile(urlOf(path), QStringLiteral("%1 of %2").arg(f, uri));
      for (const QString& imported : importsOf(readAll(path))) module(imported, uri);
    }
    for (const QString& imported : std::as_const(follow)) module(imported, uri);
    for (const QString& sub : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      if (sub.endsWith(QLatin1String("impl")) && QFileInfo::exists(dir + QLatin1Char('/') + sub + QStringLiteral("/qmldir")))
        module(uri + QLatin1Char('.') + sub, uri);
    }
  }

  const QStringList& problems() const { return problems_; }
  qsizetype fileCount() const { return files_.size(); }

 private:
  void compile(const QUrl& url, const QString& name) {
    QQmlComponent component(&engine_, url, QQmlComponent::PreferSynchronous);
    if (!QTest::qWaitFor([&] { return !component.isLoading(); }, 20000)) {
      problems_.append(name + QStringLiteral(": still loading"));
    } else if (component.isError()) {
      problems_.append(name + QStringLiteral(": ") + component.errorString().trimmed());
    }
  }

  const QString system_;
  QQmlEngine engine_;
  QSet<QString> files_;
  QSet<QString> modules_;
  QStringList problems_;
};

}  // namespace qml_imports_check

using namespace qml_imports_check;

class QmlImportsCheck : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void everyImportOfTheAppResolves() {
    QStringList appFiles;
    for (QDirIterator it(kAppModules, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();)
      appFiles.append(it.next());
    appFiles.sort();
    // Every module of the app holds QML files; the root's Main.qml among them.
    QVERIFY2(appFiles.contains(kAppModules + QStringLiteral("/Root/Main.qml")), qPrintable(appFiles.join(u' ')));
    Walk walk;
    for (const QString& f : std::as_const(appFiles)) walk.file(f);
    QVERIFY2(walk.problems().isEmpty(), qPrintable(walk.problems().join(QLatin1Char('\n'))));
    qInfo().noquote() << walk.fileCount() << "files compiled," << appFiles.size() << "of them the app's";
  }
};

QTEST_MAIN(QmlImportsCheck)
#include "qml_imports_check.moc"
