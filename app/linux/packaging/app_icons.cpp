// kivo_app_icons <folder>: writes the app mark into <folder> as the desktop's icon theme
// lays it out: hicolor/<n>x<n>/apps/app.kivo.Kivo.png at each size, the scalable SVG in
// hicolor/scalable/apps and the symbolic form in hicolor/symbolic/apps.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>

#include "app/theme/app_mark.hpp"

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kivo_app_icons <folder>\n");
    return 2;
  }
  const QDir root(QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("hicolor")));
  const QString name = QString::fromLatin1(kivo::ui::appIconName);
  auto folder = [&](const QString& sub) {
    const QString dir = root.filePath(sub + QStringLiteral("/apps"));
    if (!QDir().mkpath(dir)) {
      std::fprintf(stderr, "kivo_app_icons: cannot make %s\n", qPrintable(dir));
      return QString();
    }
    return dir;
  };
  for (int side : kivo::ui::appIconSizes()) {
    const QString dir = folder(QStringLiteral("%1x%1").arg(side));
    if (dir.isEmpty() || !kivo::ui::appMarkImage(side).save(dir + QLatin1Char('/') + name + QStringLiteral(".png"))) {
      std::fprintf(stderr, "kivo_app_icons: cannot write the %dx%d icon\n", side, side);
      return 1;
    }
  }
  const QString scalable = folder(QStringLiteral("scalable"));
  const QString symbolic = folder(QStringLiteral("symbolic"));
  // The symbolic colour of the icon theme's own symbolic icons.
  if (scalable.isEmpty() || symbolic.isEmpty() ||
      !writeFile(scalable + QLatin1Char('/') + name + QStringLiteral(".svg"), kivo::ui::appMarkSvg()) ||
      !writeFile(symbolic + QLatin1Char('/') + QString::fromLatin1(kivo::ui::appSymbolicIconName) +
                     QStringLiteral(".svg"),
                 kivo::ui::appSymbolicSvg(QColor(0x2e, 0x34, 0x36)))) {
    std::fprintf(stderr, "kivo_app_icons: cannot write the SVG icons\n");
    return 1;
  }
  return 0;
}
