/*
 * Lists the font files in the program's resources and loads them into Qt's font database,
 * collecting the family names they bring.
 */
#include "app/theme/fonts.hpp"

#include <QDebug>
#include <QDir>
#include <QFontDatabase>

namespace kivo::ui {

QStringList kivoFontFiles() {
  QStringList files;
  const QDir dir(QStringLiteral(":/kivo/fonts"));
  for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) files.append(dir.filePath(name));
  return files;
}

QStringList registerKivoFonts() {
  // The static's initialiser runs on the first call only, so a file that failed then is not tried
  // again.
  static const QStringList families = [] {
    QStringList added;
    for (const QString& file : kivoFontFiles()) {
      const int id = QFontDatabase::addApplicationFont(file);
      if (id < 0) {
        qWarning().noquote() << "Kivo: could not load the font" << file;
        continue;
      }
      for (const QString& family : QFontDatabase::applicationFontFamilies(id))
        if (!added.contains(family)) added.append(family);
    }
    return added;
  }();
  return families;
}

}  // namespace kivo::ui
